#include "relay/ClaudeFrameParser.h"

ClaudeSessionWire::Result<ClaudeSessionWire::Json> ClaudeFrameParser::object(std::string_view bytes, std::size_t max)
{
    if (bytes.empty() || bytes.size() > max) return std::unexpected(ClaudeNativeError(ClaudeNativeFailure::protocolFailure));
    return ClaudeSessionWire::object(reader_.read(bytes));
}
