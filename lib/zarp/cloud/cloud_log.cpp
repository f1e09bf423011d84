#include "zarp/cloud/cloud_log.h"

#include <atomic>
#include <ctime>
#include <iostream>
#include <mutex>

namespace ZarpCloud {

namespace {
std::atomic<bool> logEnabled{false};
// guards standard output so lines of different threads do not interleave
std::mutex outputLock;
} // namespace

void setCloudLogEnabled(bool enabled) { logEnabled = enabled; }
bool cloudLogEnabled() { return logEnabled; }

void cloudLog(const std::string& message, int level, const std::string& tag)
{
    if (!logEnabled)
        return;
    const char* marker = nullptr;
    if (level == 4)
        marker = "[ORVIK_DEBUG_LOG].[";
    else if (level == 6)
        marker = "\u274C\u274C\u274C[ZARP_DEBUG_ERROR_MSG].[";
    else
        return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = std::string("[") + stamp + "]." + marker + tag + "]";
    if (!message.empty())
        line += "." + message;
    line += "\n";
    std::lock_guard<std::mutex> lock(outputLock);
    std::cout << line;
}

void consolePrint(const std::string& text)
{
    std::lock_guard<std::mutex> lock(outputLock);
    std::cout << text << std::flush;
}

std::string percentLine(int n) { return std::string(static_cast<size_t>(n), '%'); }

} // namespace ZarpCloud
