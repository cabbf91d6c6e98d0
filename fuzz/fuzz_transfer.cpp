// File-transfer messages (message 7, after the type byte) as the partner sends them: the
// permission answer, drive lists, folder listings of find-data records, command answers, upload
// answers, and a download of a file or of a folder (its ZIP archive unpacked), all into a
// scratch folder emptied before every run. The first byte chooses the desktop kind and what the
// viewer asked for (nothing, a file, a folder); the rest is a sequence of messages.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/rfb/Connection.h"
#include "core/rfb/MemorySource.h"
#include "core/transfer/FileTransfer.h"
#include "core/transfer/FolderArchive.h"
#include "core/util/UiDispatcher.h"

namespace {

class Window : public transfer::TransferObserver {
public:
    void permissionAnswered(bool) override {}
    void remoteDrives(const std::string&) override {}
    void remoteFolderName(const std::string&) override {}
    void remoteListing(const std::vector<transfer::RemoteEntry>& folders,
                       const std::vector<transfer::RemoteEntry>& files) override {
        for (const auto& f : folders) transfer::shortenFileName(f.name, 20);
        for (const auto& f : files) transfer::sizeText(f.size, 3);
    }
    void refreshRemoteFolder() override {}
    void transferStarted() override {}
    void addHistory(const std::string&) override {}
    void showStatus(const std::string&) override {}
    void showProgress(int32_t) override {}
    void transferEnded(bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string folder = fuzz::scratchFolder() + "/transfer";
    fuzz::removeTree(folder);
    std::filesystem::create_directory(folder);
    if (size < 1) return 0;
    rfb::MemorySource server({data + 1, size - 1});
    util::ImmediateDispatcher ui;
    fuzz::StillClock clock;
    Window window;
    try {
        rfb::Connection& connection = fuzz::sharedConnection(server);
        connection.desktopUnix = (data[0] & 1) != 0;
        transfer::FileTransfer ft(ui, clock);
        ft.setExtractLimits({uint64_t{1} << 20, 64});
        ft.setTemporaryFolder(folder);
        ft.setObserver(&window);
        ft.sessionReady(connection);
        ft.requestPermission();
        switch ((data[0] >> 1) % 3) {
            case 1:
                ft.requestRemoteFile("C:\\Data\\report.txt", folder + "/report.txt");
                break;
            case 2:
                ft.requestRemoteFile("C:\\Data\\[ photos ]", folder + "/photos");
                break;
            default:
                break;
        }
        try {
            while (server.remaining() > 0) ft.handleMessage(7, connection);
        } catch (const std::exception&) {
        }
        ft.sessionEnded();
    } catch (const std::exception&) {
    }
    // Nothing may land outside the scratch folder; what landed inside is the run's own.
    fuzz::removeTree(folder);
    return 0;
}
