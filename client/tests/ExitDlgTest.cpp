#include "windows/ExitDlg.h"
#include "windows/PwdModifyPromptDlg.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

TEST(ExitDlg, RecordsTheChoiceOnlyWhenConfirmed)
{
    {
        ExitDlg dialog;
        EXPECT_TRUE(dialog.Form()->chkMin->isChecked());
        EXPECT_EQ(dialog.size(), QSize(328, 220));
        dialog.Form()->chkQuit->setChecked(true);
        dialog.Form()->chkNeverNotify->setChecked(true);
        QTimer::singleShot(0, dialog.Form()->btnOK, &QPushButton::click);
        EXPECT_EQ(dialog.exec(), 1);
        EXPECT_TRUE(dialog.IsQuitChosen());
        EXPECT_TRUE(dialog.IsNeverNotify());
    }
    {
        ExitDlg dialog;
        dialog.Form()->chkQuit->setChecked(true);
        dialog.Form()->chkNeverNotify->setChecked(true);
        QTimer::singleShot(0, dialog.Form()->btnClose, &QPushButton::click);
        EXPECT_EQ(dialog.exec(), 0);
        EXPECT_FALSE(dialog.IsQuitChosen());
        EXPECT_FALSE(dialog.IsNeverNotify());
    }
}

TEST(ExitDlg, CentresOverItsOwnerCuttingHalvesTowardZero)
{
    EXPECT_EQ(ExitDlg::CenteredOver(QRect(100, 50, 1022, 670), QSize(340, 220)), QPoint(441, 275));
    // A dialog larger than its owner starts left of and above it.
    EXPECT_EQ(ExitDlg::CenteredOver(QRect(0, 0, 100, 100), QSize(331, 101)), QPoint(-115, 0));

    PwdModifyPromptDlg notice;
    EXPECT_EQ(notice.size(), QSize(340, 220));
    QTimer::singleShot(0, notice.Form()->btnOK, &QPushButton::click);
    EXPECT_EQ(notice.ExecCentered(), 1);
}

// The exit prompt's button row starts with its button and ends in a spacer;
// the password notice centres its button between two.
TEST(ExitDlg, ButtonRowsPlaceTheirSpacers)
{
    auto row = [](QHBoxLayout* layout) {
        QString kinds;
        for (int i = 0; i < layout->count(); ++i)
            kinds += layout->itemAt(i)->widget() != nullptr ? QLatin1Char('B') : QLatin1Char('s');
        return kinds;
    };
    ExitDlg exit;
    EXPECT_EQ(row(exit.Form()->horizontalLayout_3), QStringLiteral("Bs"));
    EXPECT_EQ(exit.Form()->horizontalLayout_3->itemAt(1)->spacerItem()->sizeHint(), QSize(106, 20));
    PwdModifyPromptDlg notice;
    EXPECT_EQ(row(notice.Form()->horizontalLayout_3), QStringLiteral("sBs"));
}

} // namespace
