// The broker's persistent connection records: the IDs handed out (with what a supporter left
// for them), every session brokered with its end and byte counts, and an event row for every
// connect request, repeater assignment, ID deletion, pairing, session end and refused line.
// Shared by the broker and the repeater (which writes when a session is paired and each
// session's byte counts). Thread-safe: one lock serialises the database connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Database.h"
#include "core/broker/SessionEnder.h"

namespace servers {

// A supported person's ID as the records keep it.
struct PartnerRecord {
    std::string id;
    std::string version;
    std::string repeater;  // named by a supporter, empty while none has
    std::string pubkey;    // the supporter's client-authentication key, hexadecimal
    std::string supporterComputer;  // the supporter's computer name, sent back to the partner
};

// One brokered session, for the report.
struct SessionRecord {
    std::string partnerId, repeater, supporter, started;
    bool encrypted = false;
    std::optional<std::string> paired;  // when the repeater joined the viewer to the server
    std::optional<std::string> ended, endReason;
    std::optional<int64_t> bytesViewer, bytesServer;
};

class ConnectionRecords {
public:
    // Opens the database (see openDatabase) and creates the tables when missing.
    explicit ConnectionRecords(const std::string& databaseSpec);
    explicit ConnectionRecords(std::unique_ptr<Database> db);

    // IDs older than this count as gone: unknown to partner(), assignRepeater() and liveIds(),
    // and deleted when next looked up or cleaned up. 0 (the default): an ID lives until it is
    // deleted.
    void setIdLifetime(int64_t seconds) { m_idLifetimeSeconds = seconds; }

    // A fresh nine-digit ID for a supported person. The database's primary key decides: an ID
    // another broker on the same database holds is never handed out twice. nullopt when
    // maxLiveFromAddress is above 0 and the address already holds that many live IDs.
    std::optional<std::string> allocateId(const std::string& version, const std::string& computer,
                                          const std::string& address, const std::string& at,
                                          int maxLiveFromAddress = 0);
    // The live (not deleted, not expired) ID, or nullopt. An expired ID is deleted here.
    std::optional<PartnerRecord> partner(const std::string& id);
    // A supporter names the repeater for a live ID: the ID keeps it for the partner's poll, a
    // session row begins. False when the ID is unknown or deleted.
    bool assignRepeater(const std::string& id, const std::string& repeater,
                        const std::string& pubkey, const std::string& supporterComputer,
                        const std::string& supporter, const std::string& address,
                        const std::string& at);
    // The partner has been told of the ID's repeater: the next poll answers none until a
    // supporter assigns one again.
    void releaseRepeater(const std::string& id);
    // Marks the ID deleted and ends its open sessions with the given reason.
    void deleteId(const std::string& id, const std::string& reason, const std::string& address,
                  const std::string& at);
    // The repeater (named for the event row) has joined a viewer to the partner's server under
    // the ID: the ID's latest session is paired, and in progress until it ends.
    void sessionPaired(const std::string& id, const std::string& repeater, const std::string& at);
    // Whether the ID's latest session has been paired at a repeater and has not ended.
    bool inSession(const std::string& id);
    // Whether a repeater known by one of `repeaterNames` (compared without case; empty: any
    // name) may pair the ID: it is live, and a supporter's assignment of it to that repeater
    // begins its latest session, which has been neither paired nor ended. Gives that
    // session's number (each assignment is paired once), else nothing.
    std::optional<std::string> pairable(const std::string& id,
                                        const std::vector<std::string>& repeaterNames);
    // The repeater's account of a relayed session: the ID's latest session gets the byte
    // counts (and its end, when none was recorded yet). byRepeater: the repeater ended it
    // itself (its idle time-out, its stop), which the supporter may ask about.
    void sessionEnded(const std::string& id, int64_t bytesViewer, int64_t bytesServer,
                      const std::string& reason, const std::string& at, bool byRepeater = false);
    // The supported person ended the ID's latest session (told from the address the ID was
    // handed to). False when there is no such session.
    bool partnerEndedSession(const std::string& id, const std::string& address,
                             const std::string& at);
    // Who ended the ID's latest session, asked from the address of its supporter: the
    // supported person or the repeater as recorded, else Unknown.
    broker::SessionEnder sessionEnder(const std::string& id, const std::string& supporterAddress);
    // The supporter (at the address that asked for the session) started or stopped recording
    // the ID's latest session. False when that session is not theirs.
    bool setRecording(const std::string& id, bool on, const std::string& supporterAddress,
                      const std::string& at);
    // Whether the ID's latest session is being recorded, as last told.
    bool recording(const std::string& id);
    void event(const std::string& kind, const std::string& address, const std::string& id,
               const std::string& detail, const std::string& at);

    // Whether other brokers may share these records (PostgreSQL): only then is notify heard.
    bool shared() const { return m_db->isPostgres(); }
    // Tells every broker listening on the shared database (PostgreSQL NOTIFY, delivered when
    // the statement commits); does nothing on SQLite.
    void notify(const std::string& channel, const std::string& payload);

    // The periodic clean-up: deletes the IDs past their lifetime (ending their sessions), and,
    // when retentionSeconds is above 0, removes sessions begun, events written and deleted IDs
    // deleted longer ago than that. Returns the number of rows changed or removed.
    int64_t cleanUp(int64_t retentionSeconds, const std::string& at);

    std::vector<SessionRecord> sessions(size_t newestCount);
    std::vector<std::string> liveIds();
    // (kind, detail) of the newest events, newest first; for tests and diagnostics.
    std::vector<std::pair<std::string, std::string>> events(size_t newestCount);

private:
    void createSchema();
    // The oldest creation time of a live ID, or empty when IDs do not expire.
    std::string liveSince() const;
    void deleteIdLocked(const std::string& id, const std::string& reason,
                        const std::string& address, const std::string& at);
    // Columns added after the first release, for databases made before them.
    void addLaterColumns();

    std::atomic<int64_t> m_idLifetimeSeconds{0};
    std::mutex m_lock;
    std::unique_ptr<Database> m_db;
};

}  // namespace servers

namespace servers {

// Now as the records write it: "YYYY.MM.DD HH:NN:SS" in Central European time (summer time in
// summer), the zone the reports are written in. Texts of this form sort in time order (but for
// the hour the clocks go back, which is written twice).
std::string recordTime();
// The same for the moment the given number of seconds ago.
std::string recordTimeBefore(int64_t seconds);

}  // namespace servers
