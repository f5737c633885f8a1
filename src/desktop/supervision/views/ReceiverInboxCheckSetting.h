#pragma once

// The settings row that shows and changes how often the receiver service
// checks the account inbox. It keeps no interval of its own: the picker shows
// what the last `refresh` read from the store.

#include "desktop/supervision/ReceiverConsentStore.h"
#include "desktop/supervision/ReceiverInboxCheckPreference.h"

#include <QWidget>

class QComboBox;
class QLabel;

class ReceiverInboxCheckSetting final : public QWidget {
public:
    using Preference = ReceiverInboxCheckPreference;

    explicit ReceiverInboxCheckSetting(ReceiverConsentStore store, QWidget* parent = nullptr);

    // Reads "inbox-check.json" and shows it.
    void refresh();
    // The picker's action: stores the chosen interval.
    void changeInterval();

    QComboBox* picker() const { return picker_; }
    QLabel* note() const { return note_; }

private:
    ReceiverConsentStore store_;
    QComboBox* picker_ = nullptr;
    QLabel* note_ = nullptr;
};
