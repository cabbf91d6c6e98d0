/*
 * Holds the decisions behind connecting to a partner: the ID's form, the repeater to use, and when
 * a new attempt may start. Box text is grouped by formatConnectionId, stripped again by
 * connectionIdFromBox and then measured by checkConnectionId. The functions keep nothing between
 * calls and work from their arguments; the one outside action is the probe that chooseRepeater is
 * handed.
 */
#include "core/broker/ConnectFlow.h"

#include <algorithm>

#include "core/BuildConfig.h"
#include "core/broker/BrokerLink.h"
#include "core/util/Strings.h"

namespace broker {

std::string formatConnectionId(std::string_view text) {
    std::string digits;
    for (char c : text) {
        // Other characters are skipped and digits after the ninth dropped: "12a34-5678901" leaves
        // "123456789".
        if (c >= '0' && c <= '9' && digits.size() < 9) digits += c;
    }
    const size_t n = digits.size();
    // The later blank goes in first, so index 3 still counts digits alone: "1234567" becomes
    // "123456 7", then "123 456 7". With exactly three or six digits no blank trails.
    if (n > 6) digits.insert(6, 1, ' ');
    if (n > 3) digits.insert(3, 1, ' ');
    return digits;
}

bool idBoxAcceptsChar(char32_t ch) { return ch == 0 || (ch >= '0' && ch <= '9'); }

std::string connectionIdFromBox(std::string_view text) {
    std::string id;
    for (char c : text) {
        if (c != '-' && c != ' ') id += c;
    }
    return id;
}

std::string idLengthMessage(std::string_view language) {
    if (language == "DE") return "Fehler! Die Länge der Verbindung Nummer ist nicht 9 Zeichen.";
    if (language == "ES") return "Error! El número de conexión no es de 9 caracteres.";
    if (language == "FR") return "Erreur ! Le numéro saisi doit avoir une longueur de 9 chiffres.";
    if (language == "IT") return "Errore! Il numero di connessione non é di 9 caratteri.";
    if (language == "HU") return "Hiba! A kapcsolódási szám hossza nem kilenc számjegy.";
    return "Error! The length of the connection number is not 9 characters.";
}

std::optional<std::string> checkConnectionId(std::string_view id, std::string_view language) {
    // Only the length is judged here, so the ID must come without its grouping blanks: "123 456
    // 789" has 11 characters.
    if (id.size() == 9) return std::nullopt;
    return idLengthMessage(language);
}

RepeaterChoice chooseRepeater(bool useOwnRepeaterOnly, const std::string& ownRepeaterHost,
                              const std::string& ownRepeaterKey, const std::string& defaultRepeater,
                              const std::string& repeaterHost,
                              const std::function<bool(const std::string&)>& probeRepeater) {
    // The order of the tests spares the probe when the own repeater is forced. In that case even
    // an empty host is returned, which callers must treat as a missing repeater.
    if (useOwnRepeaterOnly || (!ownRepeaterHost.empty() && probeRepeater(ownRepeaterHost))) {
        return {ownRepeaterHost, ownRepeaterKey, true};
    }
    if (!defaultRepeater.empty()) return {defaultRepeater, "", false};
    return {repeaterHost, "", false};
}

bool isRepeaterPublic(std::string_view host, std::string_view defaultRepeater,
                      std::string_view publicSuffix) {
    const std::string upperHost = util::toUpper(host);
    // An empty suffix is contained in every host and would make them all public, hence the guard.
    if (!publicSuffix.empty() && util::contains(upperHost, util::toUpper(publicSuffix))) {
        return true;
    }
    // Without the first test, an empty host would equal an empty default repeater and count as
    // public.
    return !defaultRepeater.empty() && upperHost == util::toUpper(defaultRepeater);
}

bool isRepeaterPublic(std::string_view host, std::string_view defaultRepeater) {
    return isRepeaterPublic(host, defaultRepeater, build_config::kPublicRepeaterSuffix);
}

}  // namespace broker

namespace broker {

bool connectAllowed(ConnectPhase phase, LinkState link) {
    // Connected is not listed, so during a session the link's state alone decides.
    if (phase == ConnectPhase::AskingBroker || phase == ConnectPhase::Connecting) return false;
    return link == LinkState::Idle || link == LinkState::Ready;
}

std::string linkStatusText(const LinkStatus& status, int64_t nowMs) {
    switch (status.state) {
        case LinkState::Idle:
            return {};
        case LinkState::Connecting:
            return "Connecting to the server...";
        case LinkState::Ready:
            return "Connected to the server.";
        case LinkState::Failed: {
            // Rounds up to whole seconds: 1001 ms left shows 2, 1 ms shows 1. Zero appears only
            // once the retry is due, and a time already past is held at 0.
            const int64_t left = std::max<int64_t>(0, (status.retryAtMs - nowMs + 999) / 1000);
            if (left == 0) return "No connection to the server.\nTrying again...";
            return "No connection to the server.\nTrying again in " + std::to_string(left) +
                   " s...";
        }
    }
    return {};
}

}  // namespace broker
