#pragma once
// Certificates made at test time (never stored): a CA and server
// certificates it signs, as PEM text.
#include <memory>
#include <string>
#include <vector>

namespace wstest {

struct IssuedCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
};

class TestCa {
public:
    explicit TestCa(const std::string& commonName);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    std::string certificatePem() const;
    // A server certificate with these subject alternative names, e.g.
    // {"DNS:localhost", "IP:127.0.0.1"}.
    IssuedCertificate issue(const std::vector<std::string>& altNames) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace wstest
