/*
 * Keeps connection IDs, their sessions and a log of events in SQLite or PostgreSQL. An ID is
 * created by allocateId; assignRepeater then adds a session row for it, which later calls mark as
 * paired, recorded or ended. Those calls find the row as the one with the ID's highest seq, so a
 * new assignment takes the place of the earlier one. The class's methods hold m_lock around their
 * statements, and those that apply the ID lifetime compute its cutoff before locking. Times are
 * stored and compared as text.
 */
#include "ConnectionRecords.h"

#include <algorithm>
#include <random>

#include "core/util/Clock.h"
#include "core/util/DateTime.h"
#include "core/util/Errors.h"
#include "core/util/Strings.h"

namespace servers {

namespace {

constexpr size_t kMaxStoredText = 4096;  // longer values are cut before they are stored

// The limit counts bytes, not characters.
std::string bounded(const std::string& text) {
    return text.size() <= kMaxStoredText ? text : text.substr(0, kMaxStoredText);
}

// The schema; only the row counter's type differs between the two databases.
std::string schema(bool postgres) {
    // AUTOINCREMENT keeps SQLite from giving out the number of a deleted row again. That matters
    // because the highest seq marks an ID's latest session and pairable() returns it to identify
    // one assignment.
    const std::string serial =
        postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    // IF NOT EXISTS lets this run at every start, but it leaves an existing table as it is. A new
    // column of sessions therefore has to be added both here and in kLaterSessionColumns.
    return "CREATE TABLE IF NOT EXISTS partner_ids ("
           " id TEXT PRIMARY KEY, version TEXT NOT NULL, computer TEXT NOT NULL,"
           " address TEXT NOT NULL, created TEXT NOT NULL,"
           " repeater TEXT NOT NULL DEFAULT '', pubkey TEXT NOT NULL DEFAULT '',"
           " supporter_computer TEXT NOT NULL DEFAULT '', deleted TEXT);"
           "CREATE TABLE IF NOT EXISTS sessions ("
           " seq " +
           serial +
           ", partner_id TEXT NOT NULL, repeater TEXT NOT NULL,"
           " supporter TEXT NOT NULL, address TEXT NOT NULL, started TEXT NOT NULL,"
           " encrypted INTEGER NOT NULL, paired TEXT, ended TEXT, end_reason TEXT,"
           " bytes_viewer BIGINT, bytes_server BIGINT, ended_by TEXT,"
           " recording INTEGER NOT NULL DEFAULT 0);"
           "CREATE INDEX IF NOT EXISTS partner_ids_address ON partner_ids (address);"
           "CREATE INDEX IF NOT EXISTS sessions_partner ON sessions (partner_id);"
           "CREATE TABLE IF NOT EXISTS events ("
           " seq " +
           serial +
           ", at TEXT NOT NULL, kind TEXT NOT NULL,"
           " address TEXT NOT NULL, partner_id TEXT NOT NULL, detail TEXT NOT NULL);";
}

// Added to `sessions` after the first release: who ended a session ('partner' or 'repeater')
// and whether its supporter records it.
constexpr std::pair<const char*, const char*> kLaterSessionColumns[] = {
    {"paired", "TEXT"}, {"ended_by", "TEXT"}, {"recording", "INTEGER NOT NULL DEFAULT 0"}};

// The ID's latest session, as a condition on `sessions` with the ID as $1.
constexpr const char* kLatestSession =
    "seq = (SELECT MAX(seq) FROM sessions WHERE partner_id = $1)";

// Keeps NULL apart from zero: a session without recorded byte counts gives nullopt, one that
// relayed nothing gives 0. Text that is not a number makes std::stoll throw.
std::optional<int64_t> number(const DbValue& v) {
    if (!v) return std::nullopt;
    return std::stoll(*v);
}

}  // namespace

std::string recordTime() { return recordTimeBefore(0); }

// Cutoffs come out in the same text form as recordTime(), so the two can be compared in SQL and in
// C++. A change of the format must keep the order of the text equal to the order of time.
std::string recordTimeBefore(int64_t seconds) {
    // Date values count days, so the seconds are divided by 86400: 43200 s takes off 0.5. The
    // subtraction is done in UTC, before the conversion to local time.
    const double t = util::centralEuropeanFromUtc(util::utcNowDateTime() -
                                                  static_cast<double>(seconds) / 86400.0);
    return util::formatDate(t) + " " + util::formatTime(t);
}

ConnectionRecords::ConnectionRecords(const std::string& databaseSpec)
    : ConnectionRecords(openDatabase(databaseSpec)) {}

// Takes ownership of the open database and creates the schema at once, so every other method can
// rely on the tables.
ConnectionRecords::ConnectionRecords(std::unique_ptr<Database> db) : m_db(std::move(db)) {
    createSchema();
}

void ConnectionRecords::createSchema() {
    std::scoped_lock guard(m_lock);
    if (m_db->isPostgres()) {
        // Brokers starting together would race on CREATE TABLE; a lock taken for the
        // transaction lets one create and the others find the tables.
        std::string later;
        for (const auto& [column, type] : kLaterSessionColumns)
            later += std::string("ALTER TABLE sessions ADD COLUMN IF NOT EXISTS ") + column + " " +
                     type + ";";
        // The advisory lock lasts until COMMIT, so the later columns are added under it as well.
        // Its number is only a key, but all brokers must use the same one or they would not wait
        // for each other.
        m_db->script("BEGIN; SELECT pg_advisory_xact_lock(731455); " + schema(true) + later +
                     " COMMIT;");
    } else {
        // The tables must exist before addLaterColumns looks for missing columns in sessions.
        m_db->script(schema(false));
        addLaterColumns();
    }
}

void ConnectionRecords::addLaterColumns() {
    // SQLite has no "ADD COLUMN IF NOT EXISTS"; its file is this broker's alone, so asking
    // first cannot race.
    for (const auto& [column, type] : kLaterSessionColumns) {
        // A table just created by schema() has these columns already, so only an older file is
        // altered.
        const DbResult r =
            m_db->run("SELECT 1 FROM pragma_table_info('sessions') WHERE name = $1", {column});
        if (r.rows.empty())
            m_db->script(std::string("ALTER TABLE sessions ADD COLUMN ") + column + " " + type);
    }
}

// Returns the creation time from which IDs are still live. Without a lifetime it returns the empty
// string, which sorts before all other text, so "created >= cutoff" holds for every row and the
// queries need no second form.
std::string ConnectionRecords::liveSince() const {
    const int64_t lifetime = m_idLifetimeSeconds;
    return lifetime > 0 ? recordTimeBefore(lifetime) : std::string();
}

// Returns the new ID, or nullopt when the address already has its share of live IDs. Throws when
// 100 random picks in a row were taken.
std::optional<std::string> ConnectionRecords::allocateId(const std::string& version,
                                                         const std::string& computer,
                                                         const std::string& address,
                                                         const std::string& at,
                                                         int maxLiveFromAddress) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // Nine digits without a leading zero, so the number and its text always correspond.
    std::uniform_int_distribution<int> pick(100000000, 999999999);
    const std::string since = liveSince();
    std::scoped_lock guard(m_lock);
    if (maxLiveFromAddress > 0) {
        // Counted under the same lock as the insert, so one broker never goes past the bound.
        const DbResult r = m_db->run(
            "SELECT COUNT(*) FROM partner_ids WHERE address = $1"
            " AND deleted IS NULL AND created >= $2",
            {address, since});
        // With a bound of 3, the third ID is still given out (2 live) and the fourth is refused (3
        // live). A bound of 0 or less skips the count.
        if (std::stoll(r.rows.at(0).at(0).value_or("0")) >= maxLiveFromAddress) return std::nullopt;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string id = std::to_string(pick(generator));
        // A number already in the table changes no row, and the loop picks another. IDs marked as
        // deleted still occupy their row, so a number cannot return before cleanUp has removed it.
        const DbResult r = m_db->run(
            "INSERT INTO partner_ids (id, version, computer, address, created) "
            "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (id) DO NOTHING",
            {id, bounded(version), bounded(computer), address, at});
        if (r.changes == 1) {
            m_db->run("INSERT INTO events (at, kind, address, partner_id, detail) "
                      "VALUES ($1, 'user_connect', $2, $3, $4)",
                      {at, address, id, bounded(version + ";" + computer)});
            return id;
        }
    }
    throw util::Error("No free connection ID could be found");
}

// Looks up a live ID. One past its lifetime is marked deleted on the way, so it need not wait for
// cleanUp; the caller sees nullopt just as for an unknown ID.
std::optional<PartnerRecord> ConnectionRecords::partner(const std::string& id) {
    const std::string since = liveSince();
    std::scoped_lock guard(m_lock);
    const DbResult r = m_db->run(
        "SELECT id, version, repeater, pubkey, supporter_computer, created FROM partner_ids"
        " WHERE id = $1 AND deleted IS NULL",
        {id});
    if (r.rows.empty()) return std::nullopt;
    const DbRow& row = r.rows[0];
    // With no lifetime the cutoff is empty and no text is less than it, so nothing expires.
    if (row[5].value_or("") < since) {
        // The variant without locking, since m_lock is already held.
        deleteIdLocked(id, "expired", "", recordTime());
        return std::nullopt;
    }
    return PartnerRecord{row[0].value_or(""), row[1].value_or(""), row[2].value_or(""),
                         row[3].value_or(""), row[4].value_or("")};
}

// Returns false, with nothing written, when the ID is unknown, deleted or expired. Each success
// adds a new session row, so assigning the same ID again starts a fresh session that has not been
// paired.
bool ConnectionRecords::assignRepeater(const std::string& id, const std::string& repeater,
                                       const std::string& pubkey,
                                       const std::string& supporterComputer,
                                       const std::string& supporter, const std::string& address,
                                       const std::string& at) {
    const std::string since = liveSince();
    std::scoped_lock guard(m_lock);
    // The test for a live ID is part of the UPDATE, so the ID cannot be deleted between a check
    // and the change.
    const DbResult r = m_db->run(
        "UPDATE partner_ids SET repeater = $2, pubkey = $3, supporter_computer = $4"
        " WHERE id = $1 AND deleted IS NULL AND created >= $5",
        {id, bounded(repeater), bounded(pubkey), bounded(supporterComputer), since});
    if (r.changes != 1) return false;
    m_db->run("INSERT INTO sessions (partner_id, repeater, supporter, address, started, encrypted)"
              " VALUES ($1, $2, $3, $4, $5, $6)",
              {id, bounded(repeater), bounded(supporter), address, at,
               std::string(pubkey.empty() ? "0" : "1")});
    m_db->run("INSERT INTO events (at, kind, address, partner_id, detail) "
              "VALUES ($1, 'repeater_set', $2, $3, $4)",
              {at, address, id, bounded(repeater + ";" + supporter)});
    return true;
}

// Does nothing on SQLite, which has no notifications. pg_notify() is used because the NOTIFY
// statement takes no parameters.
void ConnectionRecords::notify(const std::string& channel, const std::string& payload) {
    if (!m_db->isPostgres()) return;
    std::scoped_lock guard(m_lock);
    m_db->run("SELECT pg_notify($1, $2)", {channel, payload});
}

// Clears only the assignment kept with the ID; the ID stays live and its session rows are not
// touched.
void ConnectionRecords::releaseRepeater(const std::string& id) {
    std::scoped_lock guard(m_lock);
    m_db->run(
        "UPDATE partner_ids SET repeater = '', pubkey = '', supporter_computer = ''"
        " WHERE id = $1",
        {id});
}

void ConnectionRecords::deleteId(const std::string& id, const std::string& reason,
                                 const std::string& address, const std::string& at) {
    std::scoped_lock guard(m_lock);
    deleteIdLocked(id, reason, address, at);
}

// The caller must hold m_lock. The ID's row is marked, not removed, and every session of the ID
// that is still open is closed with the same reason, not just the latest. Deleting an ID again
// keeps the first deletion time but adds another event.
void ConnectionRecords::deleteIdLocked(const std::string& id, const std::string& reason,
                                       const std::string& address, const std::string& at) {
    m_db->run("UPDATE partner_ids SET deleted = $2 WHERE id = $1 AND deleted IS NULL", {id, at});
    m_db->run("UPDATE sessions SET ended = $2, end_reason = $3 "
              "WHERE partner_id = $1 AND ended IS NULL",
              {id, at, reason});
    m_db->run("INSERT INTO events (at, kind, address, partner_id, detail) "
              "VALUES ($1, 'id_delete', $2, $3, $4)",
              {at, address, bounded(id), reason});
}

// Sets the pairing time on the ID's latest session. For an ID without sessions MAX(seq) is NULL
// and no row matches, but the event is written all the same.
void ConnectionRecords::sessionPaired(const std::string& id, const std::string& repeater,
                                      const std::string& at) {
    std::scoped_lock guard(m_lock);
    m_db->run(
        "UPDATE sessions SET paired = $2"
        " WHERE seq = (SELECT MAX(seq) FROM sessions WHERE partner_id = $1)",
        {id, at});
    m_db->run(
        "INSERT INTO events (at, kind, address, partner_id, detail) "
        "VALUES ($1, 'session_paired', '', $2, $3)",
        {at, bounded(id), bounded(repeater)});
}

// True only while the latest session has a pairing time and no end. An assignment that is still
// waiting for its pair gives false, and so does an ID without sessions.
bool ConnectionRecords::inSession(const std::string& id) {
    std::scoped_lock guard(m_lock);
    const DbResult r = m_db->run(
        "SELECT paired, ended FROM sessions"
        " WHERE seq = (SELECT MAX(seq) FROM sessions WHERE partner_id = $1)",
        {id});
    return !r.rows.empty() && r.rows[0][0].has_value() && !r.rows[0][1].has_value();
}

// Returns the seq of the assignment that may be paired now, or nullopt. The ID must be live, and
// its latest session neither paired nor ended and assigned to one of the given names.
std::optional<std::string> ConnectionRecords::pairable(
    const std::string& id, const std::vector<std::string>& repeaterNames) {
    const std::string since = liveSince();
    std::scoped_lock guard(m_lock);
    const DbResult live = m_db->run(
        "SELECT COUNT(*) FROM partner_ids WHERE id = $1 AND deleted IS NULL AND created >= $2",
        {id, since});
    if (live.rows.at(0).at(0).value_or("0") == "0") return std::nullopt;
    const DbResult latest = m_db->run(
        std::string("SELECT seq, repeater, paired, ended FROM sessions WHERE ") + kLatestSession,
        {id});
    if (latest.rows.empty()) return std::nullopt;
    const DbRow& row = latest.rows.front();
    // This makes each assignment good for one pairing: once sessionPaired has been recorded, the
    // ID needs a new assignRepeater call before it can be paired again.
    if (row[2].has_value() || row[3].has_value()) return std::nullopt;
    const std::string assigned = util::toLower(row[1].value_or(""));
    // Both sides are lowered because host names do not depend on case. An empty list accepts an
    // assignment to any repeater.
    const bool here =
        repeaterNames.empty() ||
        std::any_of(repeaterNames.begin(), repeaterNames.end(),
                    [&](const std::string& name) { return util::toLower(name) == assigned; });
    if (!here) return std::nullopt;
    // The number tells two assignments of one ID apart: if 7 has been paired and the ID is
    // assigned again, the new row might be 8, and the caller can accept 8 while still refusing 7.
    return row[0].value_or("");
}

// Always stores the byte counts, but fills in the end only where none is recorded. If the partner
// ended the session at 10:00 and this call follows at 10:01, the row keeps 10:00 and "ended by the
// partner" and gains the bytes.
void ConnectionRecords::sessionEnded(const std::string& id, int64_t bytesViewer,
                                     int64_t bytesServer, const std::string& reason,
                                     const std::string& at, bool byRepeater) {
    std::scoped_lock guard(m_lock);
    // Without byRepeater a NULL is bound for $6, so ended_by stays empty unless the partner has
    // set it, and sessionEnder answers Unknown.
    m_db->run(std::string("UPDATE sessions SET bytes_viewer = $2, bytes_server = $3,"
                          " ended = COALESCE(ended, $4), end_reason = COALESCE(end_reason, $5),"
                          " ended_by = COALESCE(ended_by, $6) WHERE ") +
                  kLatestSession,
              {id, std::to_string(bytesViewer), std::to_string(bytesServer), at, reason,
               byRepeater ? DbValue("repeater") : DbValue()});
    m_db->run("INSERT INTO events (at, kind, address, partner_id, detail) "
              "VALUES ($1, 'session_end', '', $2, $3)",
              {at, id,
               std::to_string(bytesViewer) + " bytes from the viewer, " +
                   std::to_string(bytesServer) + " bytes from the server; " + reason});
}

// Only a caller at the address the ID was created from can end the session; any other gets false
// and changes nothing. Whether the ID has been deleted is not tested, so this also works after its
// deletion.
bool ConnectionRecords::partnerEndedSession(const std::string& id, const std::string& address,
                                            const std::string& at) {
    std::scoped_lock guard(m_lock);
    // The first end recorded stands; the repeater's bytes and reason may follow.
    const DbResult r =
        m_db->run(std::string("UPDATE sessions SET ended_by = COALESCE(ended_by, 'partner'),"
                              " ended = COALESCE(ended, $3),"
                              " end_reason = COALESCE(end_reason, 'ended by the partner') WHERE ") +
                      kLatestSession +
                      " AND EXISTS (SELECT 1 FROM partner_ids WHERE id = $1 AND address = $2)",
                  {id, address, at});
    if (r.changes != 1) return false;
    m_db->run(
        "INSERT INTO events (at, kind, address, partner_id, detail) "
        "VALUES ($1, 'partner_end', $2, $3, 'ended by the partner')",
        {at, address, id});
    return true;
}

// Answers only for the address that made the latest assignment. Another address gets Unknown, the
// same answer as for a session whose ender has not been recorded.
broker::SessionEnder ConnectionRecords::sessionEnder(const std::string& id,
                                                     const std::string& supporterAddress) {
    std::scoped_lock guard(m_lock);
    const DbResult r = m_db->run(
        std::string("SELECT ended_by FROM sessions WHERE ") + kLatestSession + " AND address = $2",
        {id, supporterAddress});
    const std::string who = r.rows.empty() ? "" : r.rows[0][0].value_or("");
    if (who == "partner") return broker::SessionEnder::Partner;
    if (who == "repeater") return broker::SessionEnder::Repeater;
    return broker::SessionEnder::Unknown;
}

// Like sessionEnder, this is bound to the supporter's address of the latest assignment. False
// means that no such session was found, and then no event is written either.
bool ConnectionRecords::setRecording(const std::string& id, bool on,
                                     const std::string& supporterAddress, const std::string& at) {
    std::scoped_lock guard(m_lock);
    const DbResult r = m_db->run(std::string("UPDATE sessions SET recording = $2 WHERE ") +
                                     kLatestSession + " AND address = $3",
                                 {id, std::string(on ? "1" : "0"), supporterAddress});
    if (r.changes != 1) return false;
    m_db->run(
        "INSERT INTO events (at, kind, address, partner_id, detail) "
        "VALUES ($1, 'recording', $2, $3, $4)",
        {at, supporterAddress, id, std::string(on ? "started" : "stopped")});
    return true;
}

// An ID without sessions counts as not recorded. The flag is not cleared by the end of a session;
// a new assignment starts at the column's default of 0.
bool ConnectionRecords::recording(const std::string& id) {
    std::scoped_lock guard(m_lock);
    const DbResult r =
        m_db->run(std::string("SELECT recording FROM sessions WHERE ") + kLatestSession, {id});
    return !r.rows.empty() && r.rows[0][0].value_or("0") == "1";
}

void ConnectionRecords::event(const std::string& kind, const std::string& address,
                              const std::string& id, const std::string& detail,
                              const std::string& at) {
    std::scoped_lock guard(m_lock);
    m_db->run("INSERT INTO events (at, kind, address, partner_id, detail) "
              "VALUES ($1, $2, $3, $4, $5)",
              {at, kind, address, bounded(id), bounded(detail)});
}

// The inner query takes the newest rows and the outer one turns them back to oldest first: with
// seq 1 to 5 and a count of 2, the result is 4, then 5.
std::vector<SessionRecord> ConnectionRecords::sessions(size_t newestCount) {
    std::scoped_lock guard(m_lock);
    const DbResult r = m_db->run(
        "SELECT partner_id, repeater, supporter, started, encrypted, ended, end_reason,"
        " bytes_viewer, bytes_server, paired FROM ("
        "  SELECT * FROM sessions ORDER BY seq DESC LIMIT $1) AS newest ORDER BY seq",
        {std::to_string(newestCount)});
    std::vector<SessionRecord> out;
    for (const DbRow& row : r.rows) {
        SessionRecord s;
        // The indexes follow the column order of the SELECT above, so the two must be changed
        // together.
        s.partnerId = row[0].value_or("");
        s.repeater = row[1].value_or("");
        s.supporter = row[2].value_or("");
        s.started = row[3].value_or("");
        s.encrypted = row[4].value_or("0") == "1";
        // Left optional, so a caller can tell a session that is still open from one that has
        // ended.
        s.ended = row[5];
        s.endReason = row[6];
        s.bytesViewer = number(row[7]);
        s.bytesServer = number(row[8]);
        s.paired = row[9];
        out.push_back(std::move(s));
    }
    return out;
}

// Works in two stages: IDs past their lifetime are marked deleted, then rows older than the
// retention time are removed for good. Returns the number of IDs expired plus rows removed; the
// sessions closed along with an ID are not counted. A retention of 0 or less keeps all rows.
int64_t ConnectionRecords::cleanUp(int64_t retentionSeconds, const std::string& at) {
    const std::string since = liveSince();
    std::scoped_lock guard(m_lock);
    int64_t changed = 0;
    // An empty cutoff means that IDs have no lifetime, so there is nothing to expire.
    if (!since.empty()) {
        const DbResult expired =
            m_db->run("SELECT id FROM partner_ids WHERE deleted IS NULL AND created < $1", {since});
        // Expiring one by one through deleteIdLocked also closes the ID's open sessions and logs
        // an event for each ID.
        for (const DbRow& row : expired.rows)
            deleteIdLocked(row[0].value_or(""), "expired", "", at);
        changed += static_cast<int64_t>(expired.rows.size());
    }
    if (retentionSeconds > 0) {
        const std::string cutoff = recordTimeBefore(retentionSeconds);
        changed += m_db->run("DELETE FROM sessions WHERE started < $1", {cutoff}).changes;
        changed += m_db->run("DELETE FROM events WHERE at < $1", {cutoff}).changes;
        // Only IDs marked as deleted are removed, counted from their deletion and not their
        // creation, so a live ID survives however old it is. Removing the row frees its number for
        // allocateId.
        changed += m_db->run("DELETE FROM partner_ids WHERE deleted IS NOT NULL AND deleted < $1",
                             {cutoff})
                       .changes;
    }
    return changed;
}

// The cutoff leaves out IDs that have expired but have not yet been marked by partner or cleanUp.
std::vector<std::string> ConnectionRecords::liveIds() {
    const std::string since = liveSince();
    std::scoped_lock guard(m_lock);
    const DbResult r = m_db->run(
        "SELECT id FROM partner_ids WHERE deleted IS NULL AND created >= $1 ORDER BY id", {since});
    std::vector<std::string> ids;
    for (const DbRow& row : r.rows) ids.push_back(row[0].value_or(""));
    return ids;
}

// Returns kind and detail with the newest first, the opposite order to sessions().
std::vector<std::pair<std::string, std::string>> ConnectionRecords::events(size_t newestCount) {
    std::scoped_lock guard(m_lock);
    const DbResult r = m_db->run("SELECT kind, detail FROM events ORDER BY seq DESC LIMIT $1",
                                 {std::to_string(newestCount)});
    std::vector<std::pair<std::string, std::string>> out;
    for (const DbRow& row : r.rows) out.emplace_back(row[0].value_or(""), row[1].value_or(""));
    return out;
}

}  // namespace servers
