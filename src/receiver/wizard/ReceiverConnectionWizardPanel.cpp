/*
 * Picks a panel's instruction line; content that is set wins even when empty.
 */
#include "receiver/wizard/ReceiverConnectionWizardPanel.h"

namespace ReceiverConnectionWizard {

const std::string& Panel::instruction() const
{
    if (content)
        return *content;
    if (!status.empty())
        return status;
    return explanation;
}

} // namespace ReceiverConnectionWizard
