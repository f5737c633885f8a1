#pragma once

// The tray panel: a dark, rounded, 360-point card drawing one value record,
// either its first screen (header, host cards, notice rows, quick copy and the
// wizard row) or the detail screen of one AI host. setValues() updates the
// widgets in place, so focus, hover and pressed states survive the
// once-a-second rebuild. Every press leaves as one ReceiverTrayAction through
// the action closure; the receiving toggle, the settings button and the quick
// copy's purpose arrows have closures of their own. The panel never reads the
// model. Its fixed size is the size it wants to be shown at.

#include "receiver/tray/ReceiverHostPresentation.h"
#include "receiver/tray/ReceiverManagedPresentation.h"
#include "receiver/tray/ReceiverReattach.h"
#include "receiver/tray/ReceiverRewake.h"
#include "receiver/tray/ReceiverTrayAction.h"
#include "receiver/tray/ReceiverTrayActionResult.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <QSize>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QVBoxLayout;

class ReceiverTrayPanel final : public QWidget {
    Q_OBJECT
public:
    using Host = ReceiverConnectionWizard::Host;
    using Snapshot = ReceiverHostPresentation::Snapshot;
    using RewakeResults = std::map<Host, ReceiverRewake::Result>;

    // What the panel shows, rebuilt from the model every second.
    struct Values {
        Snapshot snapshot{};
        ReceiverConnectionWizard::CopyPurpose purpose = ReceiverConnectionWizard::CopyPurpose::newChat;
        std::optional<std::string> notice{};
        bool copyEnabled = false;
        bool controlsEnabled = true;
        bool quitEnabled = true;
        bool preview = false;
        std::string copyHint = "AI 채팅에 붙여넣으세요";
        std::string wizardTitle = "연결 마법사";
        std::string openTitle = "모브라 열기";
        std::string settingsTitle = "모브라 설정";
        std::string quitTitle = "모브라 종료";
        bool showSettings = false;
        // Receiving paused by the account policy; absent = not known.
        std::optional<bool> paused{};
        std::optional<std::string> inboxCheckNotice{};
        // By host raw value.
        std::map<std::string, ReceiverManagedPresentation::InboxHostCheck> hostChecks{};
        std::set<Host> rewaking{};
        RewakeResults rewakeResults{};
        bool networkControlEnabled = true;
        std::optional<std::string> updateTitle{};
        // The host whose detail screen is shown; absent = first screen.
        std::optional<Host> detail{};
        std::set<Host> reattaching{};
        std::map<Host, ReceiverReattach::Result> reattachResults{};
        std::map<std::string, ReceiverTrayActionResult::Note> actionNotes{};
        ReceiverHostPresentation::Environment environment = ReceiverHostPresentation::Environment::unknown;
        // The desktop asks for no translucency: a solid background.
        bool reduceTransparency = false;
    };

    struct Closures {
        std::function<void(const ReceiverTrayAction&)> action;
        // The quick copy's purpose arrows.
        std::function<void(ReceiverConnectionWizard::CopyPurpose)> purposeChanged;
        // Absent: the toggle and the settings button do nothing when pressed.
        std::function<void()> toggleReceiving;
        std::function<void()> openReceiverSettings;
    };

    // The rows of either screen.
    enum class Item {
        update, cards, appNotice, quickCopy, wizard,
        status, attention, guide, stalePlugin, ended, legacyReconnect, actionNote, reattach, chatList,
    };

    // The panel's width and the first screen's base height (named apart from QWidget::size()).
    static constexpr QSize baseSize{360, 420};
    static constexpr double noticeRowHeight = 46;
    // What the stale-plugin row needs beyond noticeRowHeight for its notice.
    static double staleRowExtra(const ReceiverHostPresentation::Row& row);
    // What the reconnect note needs beyond the detail screen's base: it wraps
    // to every line it takes (a fixed sentence is never cut), and the longer
    // Claude note takes a fourth line in this system's fonts.
    static double reattachNoteExtra(Host host);
    static constexpr double actionRowHeight = 30;
    static constexpr double noteLineHeight = 18;
    static constexpr double headerIconSize = 32;
    static constexpr double detailTextWidth = 296;
    static constexpr double detailBase = 320;
    static constexpr double detailSpacing = 14;
    static constexpr double reattachAnswerGap = 6;

    explicit ReceiverTrayPanel(Closures closures, QWidget* parent = nullptr);
    ~ReceiverTrayPanel() override;

    void setValues(Values values);
    const Values& values() const { return values_; }

    static std::vector<Item> firstScreenItems(const Snapshot& snapshot, const std::optional<std::string>& updateTitle);
    static std::vector<Item> detailItems(const Snapshot& snapshot, Host host, const RewakeResults& rewakeResults,
                                         bool notes);
    static int detailRows(const ReceiverHostPresentation::Row& row);
    static QSize detailSize(const Snapshot& snapshot, Host host, const RewakeResults& rewakeResults,
                            const std::optional<ReceiverReattach::Result>& reattach,
                            const std::vector<std::string>& notes);
    // The attention rows of one host, or of both without `only`.
    static double attentionHeight(const Snapshot& snapshot, const RewakeResults& rewakeResults,
                                  std::optional<Host> only);
    // The action-note keys of a host with the identifiers of the rows that show them.
    static std::vector<std::pair<std::string, std::string>> noteKeys(Host host);
    // The lines of the host's finished notes, in key order.
    static std::vector<std::string> shownNotes(const std::map<std::string, ReceiverTrayActionResult::Note>& notes,
                                               Host host);
    static double panelHeight(const Values& values);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct FirstScreen;
    struct DetailScreen;

    void send(const ReceiverTrayAction& action) const;
    void buildFirstScreen();
    void buildFirstHeader(QVBoxLayout* stack);
    void buildFirstUpdateRow(QVBoxLayout* stack);
    void buildFirstHostCards(QVBoxLayout* stack);
    void buildFirstAppNotice(QVBoxLayout* stack);
    void buildFirstQuickCopy(QVBoxLayout* stack);
    void buildDetailScreen();
    void buildDetailHeader(QVBoxLayout* stack);
    void buildDetailStatusCard(QVBoxLayout* stack);
    void buildDetailAttention(QVBoxLayout* stack);
    void buildDetailGuide(QVBoxLayout* stack);
    void buildDetailStalePlugin(QVBoxLayout* stack);
    void buildDetailEnded(QVBoxLayout* stack);
    void buildDetailLegacyReconnect(QVBoxLayout* stack);
    void buildDetailActionNotes(QVBoxLayout* stack);
    void buildDetailReattach(QVBoxLayout* stack);
    void buildDetailChatList(QVBoxLayout* stack);
    void updateFirstScreen();
    void updateDetailScreen(Host host);
    struct DetailContext;
    void updateDetailStatusCard(const DetailContext& c);
    void updateDetailAttention(const DetailContext& c);
    void updateDetailNotices(const DetailContext& c);
    void updateDetailNotes(const DetailContext& c);
    void updateDetailReattach(const DetailContext& c);

    Closures closures_;
    Values values_;
    QWidget* first_ = nullptr;
    QWidget* detail_ = nullptr;
    std::unique_ptr<FirstScreen> firstParts_;
    std::unique_ptr<DetailScreen> detailParts_;
};
