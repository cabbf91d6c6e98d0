/*
 * The constructor opens and subscribes the first connection on the caller's thread, so a failure
 * there reaches the caller as an exception. From then on the worker alternates between short waits
 * on that connection and, after an error, paced attempts to replace it. A null m_db is what tells
 * the loop to open a new one.
 */
#include "NotificationListener.h"

#include <chrono>

#include "Database.h"
#include "ServerLog.h"

namespace servers {

namespace {
// How long one wait lasts: the stop request is seen within this time.
constexpr int kWaitMs = 200;
constexpr int kReopenPauseMs = 1000;
}  // namespace

// open() reads m_spec and m_channel, so both must stay declared before m_db. The thread starts in
// the body, once m_db is set.
NotificationListener::NotificationListener(std::string databaseSpec, std::string channel,
                                           Callback callback)
    : m_spec(std::move(databaseSpec)),
      m_channel(std::move(channel)),
      m_callback(std::move(callback)),
      m_db(open()) {
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

// Waits for a callback in progress, so the callback must not destroy the listener.
NotificationListener::~NotificationListener() {
    m_thread.request_stop();
    if (m_thread.joinable()) m_thread.join();
}

std::unique_ptr<Database> NotificationListener::open() const {
    std::unique_ptr<Database> db = openDatabase(m_spec);
    db->listen(m_channel);
    return db;
}

void NotificationListener::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        try {
            if (!m_db) {
                m_db = open();
                serverLog(LogPriority::Notice, "listening to the other brokers again");
            }
            for (const std::string& payload : m_db->awaitNotifications(kWaitMs))
                m_callback(payload);
        } catch (const std::exception& e) {
            // Failed reopenings leave m_db null and are not logged, so a long outage gives one
            // warning.
            if (m_db)
                serverLog(LogPriority::Warning,
                          std::string("lost the other brokers' notifications: ") + e.what());
            m_db.reset();
            // Five sleeps of 200 ms make up the pause, with the stop request checked before each.
            for (int waited = 0; waited < kReopenPauseMs && !stop.stop_requested();
                 waited += kWaitMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
        }
    }
}

}  // namespace servers
