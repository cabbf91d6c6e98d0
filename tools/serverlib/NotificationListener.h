// Hears the notifications that brokers sharing one PostgreSQL database send on a channel: a
// connection of its own listens, and a thread of its own hands each payload to the callback.
// A lost connection is opened again after a second; what was sent meanwhile is not heard (the
// programs' polls still find it in the records). Owned by the broker; the callback runs on
// the listener's thread and must not throw.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace servers {

class Database;

class NotificationListener {
public:
    using Callback = std::function<void(const std::string& payload)>;

    // Opens databaseSpec (a PostgreSQL one, see openDatabase) and listens on the channel
    // before returning, so that nothing sent after the constructor is missed. Throws
    // util::Error when the database cannot be opened.
    NotificationListener(std::string databaseSpec, std::string channel, Callback callback);
    ~NotificationListener();
    NotificationListener(const NotificationListener&) = delete;
    NotificationListener& operator=(const NotificationListener&) = delete;

private:
    void run(std::stop_token stop);
    std::unique_ptr<Database> open() const;

    std::string m_spec, m_channel;
    Callback m_callback;
    std::unique_ptr<Database> m_db;  // used by the thread only once it runs
    std::jthread m_thread;           // declared last: joined first
};

}  // namespace servers
