#include "relay/ClaudeDeliveredWindow.h"

#include <iterator>

std::optional<std::string> ClaudeDeliveredWindow::digest(const std::string& id) const
{
    const auto found = digests.find(id);
    if (found == digests.end()) return std::nullopt;
    return found->second;
}

void ClaudeDeliveredWindow::record(const std::string& id, const std::string& value)
{
    const auto [entry, inserted] = digests.insert_or_assign(id, value);
    if (inserted) order.push_back(id);
    while (digests.size() > capacity && head < order.size()) {
        digests.erase(order[head]);
        ++head;
    }
    // Compacting only once the dead prefix outgrows the live part keeps each
    // recording amortised constant.
    if (head > capacity) {
        order.erase(order.begin(), std::next(order.begin(), static_cast<std::ptrdiff_t>(head)));
        head = 0;
    }
}
