// The shared connection owns one AvahiClient, always made with
// AVAHI_CLIENT_NO_FAIL: while the avahi daemon is away the client waits in
// CONNECTING and picks it up when it appears. When avahi drops the client
// (FAILURE, e.g. the daemon restarted) the client and its entry groups are
// freed and a new client is made on the next queue turn; when even that
// fails (the system bus is gone or refuses us) a timer tries again every
// kRetryMs, logging avahi's reason now and then (nextClientWarning), counted
// over every connection of the process: a daemon client that registers and
// leaves in a loop makes a new connection each time. Every
// registration is kept in the connection meanwhile and committed again once
// a client is running, so nothing is lost while avahi is down.
//
// One entry group per registration. Callbacks to the owner are always
// queued, never run from inside an avahi call or one of ours.
#include "platform/DnsSd.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "platform/AvahiQueuePoll.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"

namespace sonvale::dnssd {

namespace {

constexpr auto kRetryMs = std::chrono::milliseconds(1000);
constexpr std::uint64_t kFirstWarningGap = 60;   // attempts, kRetryMs apart
constexpr std::uint64_t kLongestWarningGap = 3600;
constexpr int kMaxRenames = 64; // a peer that collides forever ends with an error

// DNS wire-form TXT (length-prefixed strings) -> avahi string list.
// false for a length running past the end.
bool parseTxt(const std::vector<std::uint8_t>& txt, AvahiStringList*& out)
{
    out = nullptr;
    std::size_t pos = 0;
    while (pos < txt.size()) {
        const std::size_t len = txt[pos++];
        if (len > txt.size() - pos) {
            avahi_string_list_free(out);
            out = nullptr;
            return false;
        }
        // avahi_string_list_add prepends; reversed once at the end.
        out = avahi_string_list_add_arbitrary(out, txt.data() + pos, len);
        pos += len;
    }
    out = avahi_string_list_reverse(out);
    return true;
}

struct TxtList {
    AvahiStringList* list = nullptr;
    ~TxtList() { avahi_string_list_free(list); }
};

} // namespace

std::int32_t fromAvahiError(int e)
{
    switch (e) {
    case AVAHI_OK: return kNoError;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED: return kServiceNotRunning;
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED: return kNoAuth;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_TTL:
    case AVAHI_ERR_IS_PATTERN:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_ADDRESS:
    case AVAHI_ERR_INVALID_INTERFACE:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_ARGUMENT:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
    case AVAHI_ERR_INVALID_RDATA: return kBadParam;
    default: return kUnknown;
    }
}

std::uint64_t nextClientWarning(std::uint64_t attempt)
{
    // Attempts 1, 61, 181, 421, ...: each gap twice the one before, at most an hour.
    std::uint64_t next = 1;
    std::uint64_t gap = kFirstWarningGap;
    while (next <= attempt) {
        next += gap;
        gap = std::min(gap * 2, kLongestWarningGap);
    }
    return next;
}

struct Registration::Impl {
    std::weak_ptr<Connection::Impl> connection;
    ServiceSpec spec;
    std::string currentName;
    RegisterCallback callback;
    AvahiEntryGroup* group = nullptr;
    bool committed = false; // published or being published: a loss is reported
    bool groupFailed = false; // a failure waits one turn: it may be the daemon going away
    int renames = 0;
};

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
    explicit Impl(SerialQueue& q) : queue(q), poll(q) {}
    ~Impl();

    SerialQueue& queue;
    AvahiQueuePoll poll;
    AvahiClient* client = nullptr;
    bool running = false;
    SerialQueue::TimerId retryTimer = 0;
    std::set<std::shared_ptr<Registration::Impl>> registrations;
    Connection::AvailabilityCallback availability;
    int reportedAvailable = -1; // not yet told

    void makeClient();
    void setAvailable(bool available, int avahiError);
    void dropClient();
    void onClientState(AvahiClient* c, AvahiClientState state);
    void onGroupState(Registration::Impl& reg, AvahiEntryGroupState state);
    void publish(Registration::Impl& reg);
    void lost(std::int32_t error);
    void report(const std::shared_ptr<Registration::Impl>& reg, std::int32_t error);
    std::shared_ptr<Registration::Impl> find(Registration::Impl* raw);
};

namespace {

struct GroupContext {
    std::weak_ptr<Connection::Impl> connection;
    Registration::Impl* reg;
};

void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata)
{
    static_cast<Connection::Impl*>(userdata)->onClientState(c, state);
}

void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata)
{
    auto* reg = static_cast<Registration::Impl*>(userdata);
    if (auto conn = reg->connection.lock())
        conn->onGroupState(*reg, state);
}

} // namespace

Connection::Impl::~Impl()
{
    if (retryTimer)
        queue.cancelTimer(retryTimer);
    for (auto& reg : registrations) {
        if (reg->group)
            avahi_entry_group_free(reg->group);
        reg->group = nullptr;
        reg->connection.reset();
    }
    if (client)
        avahi_client_free(client);
}

std::shared_ptr<Registration::Impl> Connection::Impl::find(Registration::Impl* raw)
{
    for (auto& r : registrations)
        if (r.get() == raw)
            return r;
    return nullptr;
}

namespace {

// Failed client attempts of every connection, since a client was last made.
// The warnings follow the run's age, not the number of attempts: a flood of
// new connections must not bring the next one sooner.
struct ClientFailures {
    std::mutex mutex;
    std::uint64_t attempts = 0;
    std::chrono::steady_clock::time_point began;
    std::uint64_t nextWarningAt = 1; // in retry periods since `began`, counted from 1
};

ClientFailures& clientFailures()
{
    static auto* failures = new ClientFailures(); // never destroyed: queues may run at exit
    return *failures;
}

} // namespace

void Connection::Impl::makeClient()
{
    retryTimer = 0;
    int error = 0;
    // The state callback may run inside avahi_client_new, before it returns.
    AvahiClient* c = avahi_client_new(poll.api(), AVAHI_CLIENT_NO_FAIL, clientCallback, this, &error);
    auto& failures = clientFailures();
    if (c) {
        client = c;
        std::lock_guard lock(failures.mutex);
        failures.attempts = 0;
        failures.nextWarningAt = 1;
        return;
    }
    setAvailable(false, error);
    std::uint64_t warnAt = 0;
    {
        std::lock_guard lock(failures.mutex);
        const auto now = std::chrono::steady_clock::now();
        if (failures.attempts++ == 0)
            failures.began = now;
        const auto period = static_cast<std::uint64_t>((now - failures.began) / kRetryMs) + 1;
        if (period >= failures.nextWarningAt) {
            warnAt = failures.attempts;
            failures.nextWarningAt = nextClientWarning(period);
        }
    }
    if (warnAt != 0)
        log::writef(log::Level::error, log::Dest::systemLog,
            "[Sonvale] DNS-SD: avahi client not available: %s (%d), retrying (attempt %llu)", avahi_strerror(error),
            error, static_cast<unsigned long long>(warnAt));
    std::weak_ptr<Impl> weak = weak_from_this();
    retryTimer = queue.after(kRetryMs, [weak] {
        if (auto self = weak.lock())
            self->makeClient();
    });
}

// Frees the entry groups, then the client. Never called from inside an
// avahi callback of that client.
void Connection::Impl::dropClient()
{
    for (auto& reg : registrations) {
        if (reg->group)
            avahi_entry_group_free(reg->group);
        reg->group = nullptr;
    }
    if (client)
        avahi_client_free(client);
    client = nullptr;
    running = false;
}

void Connection::Impl::report(const std::shared_ptr<Registration::Impl>& reg, std::int32_t error)
{
    std::weak_ptr<Registration::Impl> weak = reg;
    std::string name = reg->currentName;
    queue.async([weak, error, name = std::move(name)] {
        auto r = weak.lock();
        if (r && r->callback && !r->connection.expired())
            r->callback(error, name);
    });
}

void Connection::Impl::setAvailable(bool available, int avahiError)
{
    if (reportedAvailable == (available ? 1 : 0))
        return;
    reportedAvailable = available ? 1 : 0;
    std::weak_ptr<Impl> weak = weak_from_this();
    std::string reason = available ? std::string() : std::string(avahi_strerror(avahiError));
    queue.async([weak, available, reason = std::move(reason)] {
        auto self = weak.lock();
        if (self && self->availability)
            self->availability(available, reason);
    });
}

void Connection::Impl::lost(std::int32_t error)
{
    running = false;
    for (auto& reg : registrations) {
        if (reg->committed)
            report(reg, error);
        reg->committed = false;
        reg->groupFailed = false;
    }
}

void Connection::Impl::onClientState(AvahiClient* c, AvahiClientState state)
{
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        client = c;
        running = true;
        for (auto& reg : registrations)
            if (!reg->committed)
                publish(*reg);
        setAvailable(true, AVAHI_OK);
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        // The host name is being (re)established: take the services down
        // and publish them again once the server runs.
        running = false;
        for (auto& reg : registrations) {
            if (reg->group)
                avahi_entry_group_reset(reg->group);
            reg->committed = false;
        }
        break;
    case AVAHI_CLIENT_CONNECTING:
        // Only with NO_FAIL while the daemon is away.
        lost(kServiceNotRunning);
        // Waiting for the daemon to appear is avahi's "not running".
        setAvailable(false, avahi_client_errno(c) != AVAHI_OK ? avahi_client_errno(c) : AVAHI_ERR_NO_DAEMON);
        break;
    case AVAHI_CLIENT_FAILURE: {
        const int error = avahi_client_errno(c);
        lost(error == AVAHI_ERR_DISCONNECTED || error == AVAHI_ERR_NO_DAEMON ? kServiceNotRunning
                                                                               : fromAvahiError(error));
        setAvailable(false, error);
        // Not inside the client's own callback: free and remake on the next turn.
        std::weak_ptr<Impl> weak = weak_from_this();
        queue.async([weak, c] {
            auto self = weak.lock();
            if (!self || self->client != c)
                return;
            self->dropClient();
            self->makeClient();
        });
        break;
    }
    }
}

void Connection::Impl::publish(Registration::Impl& reg)
{
    auto self = find(&reg);
    if (!self || !running || !client)
        return;
    if (!reg.group) {
        reg.group = avahi_entry_group_new(client, groupCallback, &reg);
        if (!reg.group) {
            report(self, fromAvahiError(avahi_client_errno(client)));
            return;
        }
    } else {
        avahi_entry_group_reset(reg.group);
    }

    TxtList txt;
    parseTxt(reg.spec.txt, txt.list); // checked when the registration was made
    const AvahiIfIndex ifIndex =
        reg.spec.interfaceIndex == kInterfaceAny ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(reg.spec.interfaceIndex);
    const char* domain = reg.spec.domain.empty() ? nullptr : reg.spec.domain.c_str();
    int rc;
    for (;;) {
        rc = avahi_entry_group_add_service_strlst(reg.group, ifIndex, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                                                  reg.currentName.c_str(), reg.spec.type.c_str(), domain, nullptr,
                                                  reg.spec.port, txt.list);
        if (rc != AVAHI_ERR_COLLISION || ++reg.renames > kMaxRenames)
            break;
        char* next = avahi_alternative_service_name(reg.currentName.c_str());
        reg.currentName = next;
        avahi_free(next);
    }
    if (rc == AVAHI_OK)
        rc = avahi_entry_group_commit(reg.group);
    if (rc != AVAHI_OK) {
        report(self, fromAvahiError(rc));
        return;
    }
    reg.committed = true;
    reg.groupFailed = false;
}

void Connection::Impl::onGroupState(Registration::Impl& reg, AvahiEntryGroupState state)
{
    auto self = find(&reg);
    if (!self)
        return;
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        reg.renames = 0;
        report(self, kNoError);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        if (++reg.renames > kMaxRenames) {
            reg.committed = false;
            report(self, kUnknown);
            break;
        }
        char* next = avahi_alternative_service_name(reg.currentName.c_str());
        reg.currentName = next;
        avahi_free(next);
        reg.committed = false;
        // Not re-entering avahi from its own callback: publish on the next turn.
        std::weak_ptr<Registration::Impl> weak = self;
        queue.async([weak, conn = weak_from_this()] {
            auto r = weak.lock();
            auto c = conn.lock();
            if (r && c && !r->committed)
                c->publish(*r);
        });
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE: {
        // A group fails too when the daemon goes away; the client's own state
        // change then reports that, once. Anything else is reported on the
        // next turn, when the client's state is known.
        if (!reg.committed || !client)
            break;
        reg.groupFailed = true;
        const std::int32_t error = fromAvahiError(avahi_client_errno(client));
        std::weak_ptr<Registration::Impl> weak = self;
        queue.async([weak, conn = weak_from_this(), error] {
            auto r = weak.lock();
            auto c = conn.lock();
            if (!r || !c || !c->running || !r->committed || !r->groupFailed)
                return;
            r->committed = false;
            r->groupFailed = false;
            c->report(r, error);
        });
        break;
    }
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING: break;
    }
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<Impl> i) : impl(std::move(i)) {}

Connection::~Connection()
{
    if (!impl->queue.isCurrent())
        log::write(log::Level::error, log::Dest::systemLog, "[Sonvale] DNS-SD: connection freed off its queue");
}

Result<std::unique_ptr<Connection>> Connection::create(SerialQueue& queue)
{
    if (!queue.isCurrent())
        return Error{kUnknown, "DNS-SD connection made off its queue"};
    auto impl = std::make_shared<Impl>(queue);
    impl->makeClient();
    return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

bool Connection::isRunning() const
{
    return impl->running;
}

void Connection::onAvailability(AvailabilityCallback callback)
{
    impl->availability = std::move(callback);
}

Result<std::unique_ptr<Registration>> Connection::registerService(const ServiceSpec& spec, RegisterCallback callback)
{
    if (!impl->queue.isCurrent())
        return Error{kUnknown, "DNS-SD registration made off its queue"};
    if (spec.name.empty() || !avahi_is_valid_service_name(spec.name.c_str()) ||
        spec.name.find('\0') != std::string::npos)
        return Error{kBadParam, "invalid service name"};
    if (!avahi_is_valid_service_type_strict(spec.type.c_str()))
        return Error{kBadParam, "invalid service type"};
    if (!spec.domain.empty() && !avahi_is_valid_domain_name(spec.domain.c_str()))
        return Error{kBadParam, "invalid domain"};
    if (spec.port == 0)
        return Error{kBadParam, "invalid port"};
    if (spec.interfaceIndex > static_cast<std::uint32_t>(INT32_MAX))
        return Error{kBadParam, "invalid interface index"};
    TxtList check;
    if (!parseTxt(spec.txt, check.list))
        return Error{kBadParam, "invalid TXT record"};

    auto reg = std::make_shared<Registration::Impl>();
    reg->connection = impl;
    reg->spec = spec;
    reg->currentName = spec.name;
    reg->callback = std::move(callback);
    impl->registrations.insert(reg);
    impl->publish(*reg);
    return std::make_unique<Registration>(reg);
}

// ---- Registration ----

Registration::Registration(std::shared_ptr<Impl> i) : impl(std::move(i)) {}

Registration::~Registration()
{
    auto conn = impl->connection.lock();
    if (!conn)
        return;
    if (!conn->queue.isCurrent())
        log::write(log::Level::error, log::Dest::systemLog, "[Sonvale] DNS-SD: registration freed off its queue");
    if (impl->group)
        avahi_entry_group_free(impl->group);
    impl->group = nullptr;
    impl->connection.reset();
    conn->registrations.erase(impl);
}

std::int32_t Registration::updateTxt(const std::vector<std::uint8_t>& txt)
{
    auto conn = impl->connection.lock();
    if (!conn)
        return kServiceNotRunning;
    if (!conn->queue.isCurrent())
        return kUnknown;
    TxtList list;
    if (!parseTxt(txt, list.list))
        return kBadParam;
    impl->spec.txt = txt;
    if (!impl->group || !impl->committed || !conn->running)
        return kNoError; // kept for the next publication
    const AvahiIfIndex ifIndex = impl->spec.interfaceIndex == kInterfaceAny
                                     ? AVAHI_IF_UNSPEC
                                     : static_cast<AvahiIfIndex>(impl->spec.interfaceIndex);
    const char* domain = impl->spec.domain.empty() ? nullptr : impl->spec.domain.c_str();
    const int rc = avahi_entry_group_update_service_txt_strlst(impl->group, ifIndex, AVAHI_PROTO_UNSPEC,
                                                               static_cast<AvahiPublishFlags>(0),
                                                               impl->currentName.c_str(), impl->spec.type.c_str(),
                                                               domain, list.list);
    return fromAvahiError(rc);
}

std::string Registration::name() const
{
    return impl->currentName;
}

} // namespace sonvale::dnssd
