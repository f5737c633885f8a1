/*
 * Gathers handles to the detail screen's widgets in one plain struct with no behaviour of its own.
 * The panel's constructor calls buildDetailScreen once, and setValues then calls
 * updateDetailScreen with the chosen host on later refreshes, so one set of widgets serves both
 * hosts. The fields run in groups, a block's widget next to its lines, buttons and markers.
 */
#pragma once

// The widgets of the tray panel's detail screen, kept between rebuilds.

#include "receiver/tray/views/ReceiverTrayControls.h"
#include "receiver/tray/views/ReceiverTrayPanel.h"
#include "receiver/tray/views/ReceiverTrayPanelParts.h"
#include "ui-kit/KitCardStyle.h"

#include <QVBoxLayout>

#include <map>
#include <vector>

// Pointers start null and the struct has no destructor, so dropping it frees no widget; lifetime
// has to come from the Qt parents.
struct ReceiverTrayPanel::DetailScreen {
    ReceiverTrayRowButton* back = nullptr;
    ReceiverTrayHeaderButton* open = nullptr;

    ReceiverTrayParts::Card* card = nullptr;
    KitBoundsMarkerView* cardMark = nullptr;
    ReceiverTrayLine* cardTitle = nullptr;
    ReceiverTrayDot* cardDot = nullptr;
    ReceiverTrayLine* cardLabel = nullptr;
    ReceiverTrayLine* cardDetail = nullptr;
    ReceiverTrayParts::DetailButton* cardMore = nullptr;

    QWidget* attention = nullptr;
    KitBoundsMarkerView* attentionMark = nullptr;
    QWidget* attentionFirst = nullptr;
    ReceiverTrayLine* attentionLine = nullptr;
    ReceiverTrayActionButton* rewake = nullptr;
    ReceiverTrayActionButton* acknowledge = nullptr;
    QWidget* resultFirst = nullptr;
    ReceiverTrayLine* resultFirstLine = nullptr;
    ReceiverTrayParts::DetailButton* resultFirstMore = nullptr;
    ReceiverTrayLine* attentionNote = nullptr;
    KitBoundsMarkerView* attentionNoteMark = nullptr;
    QWidget* resultUnder = nullptr;
    KitBoundsMarkerView* resultUnderMark = nullptr;
    ReceiverTrayLine* resultUnderLine = nullptr;
    ReceiverTrayParts::DetailButton* resultUnderMore = nullptr;

    QWidget* guide = nullptr;
    KitBoundsMarkerView* guideMark = nullptr;
    ReceiverTrayLine* guideShort = nullptr;
    ReceiverTrayActionButton* guideButton = nullptr;

    QWidget* stale = nullptr;
    ReceiverTrayLine* staleText = nullptr;
    ReceiverTrayActionButton* staleButton = nullptr;

    QWidget* ended = nullptr;
    ReceiverTrayLine* endedLine = nullptr;
    ReceiverTrayActionButton* endedCopy = nullptr;
    ReceiverTrayActionButton* endedDismiss = nullptr;

    QWidget* legacy = nullptr;
    ReceiverTrayLine* legacyText = nullptr;
    ReceiverTrayActionButton* legacyButton = nullptr;

    QWidget* notes = nullptr;
    // Vectors rather than single handles because the number of notes varies: noteKeys gives three
    // keys for claude and two for codex, and shownNotes may return none.
    std::vector<ReceiverTrayLine*> noteLines;
    std::vector<KitBoundsMarkerView*> noteMarks;

    QWidget* reattach = nullptr;
    KitBoundsMarkerView* reattachMark = nullptr;
    ReceiverTrayLine* reattachNote = nullptr;
    ReceiverTrayActionButton* reattachButton = nullptr;
    QWidget* answer = nullptr;
    QVBoxLayout* answerLines = nullptr;
    KitBoundsMarkerView* answerMark = nullptr;
    std::vector<ReceiverTrayLine*> answerLineViews;
    QWidget* answerCopy = nullptr;
    ReceiverTrayActionButton* answerCopyButton = nullptr;

    ReceiverTrayRowButton* chatList = nullptr;
    KitBoundsMarkerView* chatListMark = nullptr;

    // Keyed by the Item values that detailItems returns. Look up with find or at: operator[] on an
    // absent item would insert a null widget.
    std::map<Item, QWidget*> items;
};
