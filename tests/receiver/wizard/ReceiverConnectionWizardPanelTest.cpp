/*
 * Pins the defaults of a wizard panel and the order in which instruction() picks its text.
 */
#include "receiver/wizard/ReceiverConnectionWizardPanel.h"

#include <gtest/gtest.h>

using namespace ReceiverConnectionWizard;

TEST(WizardPanel, DefaultsAndInstruction)
{
    // The empty status counts as none, so the explanation shows; a later status replaces it, and
    // content, once set, outranks both.
    Panel panel{.step = Step::ai, .title = "제목", .explanation = "설명", .status = ""};
    EXPECT_TRUE(panel.backEnabled);
    EXPECT_TRUE(panel.showsStepProgress);
    EXPECT_FALSE(panel.busy);
    EXPECT_FALSE(panel.troubleshooting);
    EXPECT_FALSE(panel.quickHelp);
    EXPECT_EQ(panel.summaryLabelWidth, 70.0);
    EXPECT_EQ(panel.promptSummary, "보낼 문구의 내용을 확인할 수 있습니다.");
    EXPECT_EQ(panel.flow, flowSteps(false));
    EXPECT_EQ(Panel::preferredHeight, 400.0);
    EXPECT_EQ(panel.instruction(), "설명");

    panel.status = "상태";
    EXPECT_EQ(panel.instruction(), "상태");
    panel.content = "";
    EXPECT_EQ(panel.instruction(), "") << "present content wins even when empty";
}
