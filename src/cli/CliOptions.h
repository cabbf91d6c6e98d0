// Command-line parsing of lumora-cli: turns the arguments of one command into the options of
// the headless client (core/viewer/HeadlessClient.h). Pure functions; no I/O.
#pragma once

#include <string>
#include <vector>

#include "cli/FilesCommand.h"
#include "cli/HeadlessSupporter.h"
#include "core/viewer/HeadlessClient.h"

namespace cli {

enum class Command { Snapshot, Record, Replay, Files, Chat, Report, Export, Help, Version };

struct CliOptions {
    Command command = Command::Help;
    std::string helpFor;  // the command whose --help was asked for ("" for the overview)
    viewer::HeadlessOptions session;
    // snapshot --broker: the partner is reached through the broker and a repeater.
    bool viaBroker = false;
    cli::SupporterOptions supporter;  // without the key text and the machine's identity
    std::string brokerKeyFile;
    std::string clientKeyFile;
    // The VNC password's file (its first line); read by main. Without it and --password,
    // main takes LUMORA_PASSWORD, else asks on the terminal when the server wants one.
    std::string passwordFile;
    std::string out;
    std::string in;    // replay, export: the recording
    int32_t fps = 10;  // export: frames per second of the video
    double seconds = 0;
    bool stats = false;
    FilesRequest files;  // files: the operation
    // report: the exports; without either the table is printed.
    std::string csvOut;
    std::string htmlOut;
    bool localTime = false;
};

// Throws util::Error with a message for the user ("unknown option --x", "--out is required",
// "invalid port 'x'", "COMMAND is required", ...). A target HOST:N with N below 100 is
// display N (port 5900 + N), as VNC viewers read it.
CliOptions parseArguments(const std::vector<std::string>& args);

// The text printed for --help: the overview when command is empty.
std::string usageText(const std::string& command);

}  // namespace cli
