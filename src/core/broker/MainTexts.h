// The main window's texts in its six display languages (EN, DE, ES, FR, IT, HU); any other
// language code gives English. Pure functions, callable from any thread. "&" in a caption
// marks its accelerator letter.
#pragma once

#include <string>

namespace broker {

struct MainTexts {
    std::string waiting;         // instruction for the supported person
    std::string remoteControl;   // check box captions (supported person)
    std::string fileTransfer;
    std::string connectCaption;  // "Connect to partner" button (supporter)
    std::string instruction;     // supporter's instruction, ending with the quoted caption
    std::string exitHint;        // hint of the exit icon
    // Supported person while a supporter is connected (English in every language for now).
    std::string sessionRunning;
    // The exit icon's question while a session runs (English in every language for now).
    std::string quitDuringSession;
    // Supported person after the supporter's session has ended (English in every language).
    std::string sessionEnded;
};

MainTexts mainTexts(const std::string& language);

}  // namespace broker
