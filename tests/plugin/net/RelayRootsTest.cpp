// The built-in roots: the named public roots, each a self-signed CA, in the
// order they are listed.
#include "plugin/net/RelayRoots.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

// Reads the PEM text certificate by certificate, then compares the common names found with the
// expected order.
TEST(RelayRoots, HoldsTheNamedRootsInOrder)
{
    BIO* bio = BIO_new_mem_buf(sonvale::net::kRelayRootsPem, static_cast<int>(std::strlen(sonvale::net::kRelayRootsPem)));
    std::vector<std::string> names;
    // PEM_read_bio_X509 returns null at the end of the text and also at a block it can't parse, so
    // a damaged root ends the loop early and shows up below as missing names.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
        names.emplace_back(name);
        EXPECT_EQ(X509_check_ca(cert), 1) << name;
        // This compares names and key identifiers only; it does not verify the signature.
        EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK) << name << " is not self-issued";
        X509_free(cert);
    }
    BIO_free(bio);

    const std::vector<std::string> order = {"ISRG Root X1", "ISRG Root X2", "ISRG Root YE", "ISRG Root YR",
                                            "GTS Root R1",  "GTS Root R2",  "GTS Root R3",  "GTS Root R4"};
    // YE and YR come with a later ca-certificates than Debian 12 ships.
    const std::vector<std::string> required = {"ISRG Root X1", "ISRG Root X2", "GTS Root R1",
                                               "GTS Root R2",  "GTS Root R3",  "GTS Root R4"};
    for (const auto& r : required)
        EXPECT_NE(std::find(names.begin(), names.end(), r), names.end()) << r;
    // The expected list is the full order cut down to the names found. Without YE and YR it holds
    // six names and still matches, while an unlisted, repeated or misplaced root makes the two
    // lists differ.
    std::vector<std::string> expected;
    std::copy_if(order.begin(), order.end(), std::back_inserter(expected),
                 [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); });
    EXPECT_EQ(names, expected);
}
