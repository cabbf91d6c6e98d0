#include "core/broker/ConnectFlow.h"

#include "core/BuildConfig.h"
#include "core/util/Strings.h"

namespace broker {

std::string formatConnectionId(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9' && digits.size() < 9) digits += c;
    }
    const size_t n = digits.size();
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

std::string idLengthMessage(std::string_view nyelv) {
    if (nyelv == "DE") return "Fehler! Die Länge der Verbindung Nummer ist nicht 9 Zeichen.";
    if (nyelv == "ES") return "Error! El número de conexión no es de 9 caracteres.";
    if (nyelv == "FR") return "Erreur ! Le numéro saisi doit avoir une longueur de 9 chiffres.";
    if (nyelv == "IT") return "Errore! Il numero di connessione non é di 9 caratteri.";
    if (nyelv == "HU") return "Hiba! A kapcsolódási szám hossza nem kilenc számjegy.";
    return "Error! The length of the connection number is not 9 characters.";
}

std::optional<std::string> checkConnectionId(std::string_view id, std::string_view nyelv) {
    if (id.size() == 9) return std::nullopt;
    return idLengthMessage(nyelv);
}

RepeaterChoice chooseRepeater(bool csak_sajat_rep, const std::string& reg_repeater,
                              const std::string& reg_rep_key, const std::string& tarnwick_repeater,
                              const std::string& pr_repeater,
                              const std::function<bool(const std::string&)>& test_repeater) {
    if (csak_sajat_rep || (!reg_repeater.empty() && test_repeater(reg_repeater))) {
        return {reg_repeater, reg_rep_key};
    }
    if (!tarnwick_repeater.empty()) return {tarnwick_repeater, ""};
    return {pr_repeater, ""};
}

bool isRepeaterPublic(std::string_view host, std::string_view tarnwick_repeater,
                      std::string_view publicSuffix) {
    const std::string upperHost = util::toUpper(host);
    if (!publicSuffix.empty() && util::contains(upperHost, util::toUpper(publicSuffix))) {
        return true;
    }
    return !tarnwick_repeater.empty() && upperHost == util::toUpper(tarnwick_repeater);
}

bool isRepeaterPublic(std::string_view host, std::string_view tarnwick_repeater) {
    return isRepeaterPublic(host, tarnwick_repeater, build_config::kPublicRepeaterSuffix);
}

}  // namespace broker
