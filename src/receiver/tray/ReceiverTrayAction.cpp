/*
 * Routes a tray action to the callback set for its kind. An unset callback is skipped, so callers
 * may fill in only some of them.
 */
#include "receiver/tray/ReceiverTrayAction.h"

void ReceiverTrayActions::perform(const ReceiverTrayAction& action) const
{
    using Kind = ReceiverTrayAction::Kind;
    // Also drops an action that names no host, since these callbacks need one.
    auto withHost = [&action](const HostAction& member) {
        if (member && action.host) member(*action.host);
    };
    auto run = [](const Plain& member) {
        if (member) member();
    };
    // There is no default case: a kind not listed does nothing.
    switch (action.kind) {
    case Kind::host: withHost(host); break;
    case Kind::acknowledgeAttention: withHost(acknowledgeAttention); break;
    case Kind::rewake: withHost(rewake); break;
    case Kind::guide: withHost(guide); break;
    case Kind::detail:
        if (detail) detail(action.text);
        break;
    case Kind::card:
        // The host is passed on even when empty, which the callback must accept.
        if (card) card(action.host);
        break;
    case Kind::reattach: withHost(reattach); break;
    case Kind::copyConnection: withHost(copyConnection); break;
    case Kind::help: run(help); break;
    case Kind::copy: run(copy); break;
    case Kind::open: run(open); break;
    case Kind::quit: run(quitCompletely); break;
    case Kind::copyReload: run(copyReload); break;
    case Kind::dismissEnded: run(dismissEnded); break;
    case Kind::update: run(update); break;
    case Kind::reconnectLegacy: run(reconnectLegacy); break;
    case Kind::back:
        // Going back uses the card callback with no host.
        if (card) card(std::nullopt);
        break;
    }
}
