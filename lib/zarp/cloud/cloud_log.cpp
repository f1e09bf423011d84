/*
 * Hands log lines and console text to the ZARP library's logger unchanged, except that the level
 * is narrowed to eight bits.
 */
#include "zarp/cloud/cloud_log.h"

#include "zarp/transport/logger.h"

namespace ZarpCloud {

void cloudLog(const std::string& message, int level, const std::string& tag)
{
    zarp::zlog(message, static_cast<uint8_t>(level), tag);
}

void consolePrint(const std::string& text)
{
    zarp::consoleWrite(text);
}

std::string percentLine(int n)
{
    return std::string(static_cast<size_t>(n), '%');
}

} // namespace ZarpCloud
