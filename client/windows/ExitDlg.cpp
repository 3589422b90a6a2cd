#include "windows/ExitDlg.h"
#include "windows/PromptForm.h"
#include "windows/SkinFolder.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

const char* const kChoiceStyle = "color:#d4d4d4;font-family:\"Microsoft YaHei\";";

} // namespace

void Ui_ExitDlg::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("ExitDlg"));
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setFixedSize(328, 220);
    verticalLayout_2 = new QVBoxLayout(dialog);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    frameTop = PromptForm::TitleBand(dialog, &horizontalLayout_4, &label);
    horizontalLayout_4->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btnClose = new QPushButton(frameTop);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setFixedSize(30, 30);
    horizontalLayout_4->addWidget(btnClose);
    verticalLayout_2->addWidget(frameTop);

    verticalLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    chkMin = new QRadioButton(dialog);
    chkMin->setObjectName(QStringLiteral("chkMin"));
    chkMin->setStyleSheet(QString::fromLatin1(kChoiceStyle));
    verticalLayout->addWidget(chkMin);
    chkQuit = new QRadioButton(dialog);
    chkQuit->setObjectName(QStringLiteral("chkQuit"));
    chkQuit->setStyleSheet(QString::fromLatin1(kChoiceStyle));
    verticalLayout->addWidget(chkQuit);
    horizontalLayout_2->addLayout(verticalLayout);
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_2->addLayout(horizontalLayout_2);
    verticalLayout_2->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setContentsMargins(0, 0, 10, 0);
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    chkNeverNotify = new QCheckBox(dialog);
    chkNeverNotify->setObjectName(QStringLiteral("chkNeverNotify"));
    chkNeverNotify->setStyleSheet(QString::fromLatin1(kChoiceStyle));
    horizontalLayout->addWidget(chkNeverNotify);
    verticalLayout_2->addLayout(horizontalLayout);
    verticalLayout_2->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));

    frameBottom = PromptForm::ButtonBand(dialog, &horizontalLayout_3, &btnOK, false);
    verticalLayout_2->addWidget(frameBottom);

    retranslateUi(dialog);
}

void Ui_ExitDlg::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("ExitDlg", "ExitDlg"));
    label->setText(QCoreApplication::translate("ExitDlg", "Prompt"));
    btnClose->setText(QString());
    chkMin->setText(QCoreApplication::translate("ExitDlg", "Min to system tray"));
    chkQuit->setText(QCoreApplication::translate("ExitDlg", "Close quillnet client"));
    chkNeverNotify->setText(QCoreApplication::translate("ExitDlg", "No prompt"));
    btnOK->setText(QCoreApplication::translate("ExitDlg", "OK"));
}

QPoint ExitDlg::CenteredOver(const QRect& owner, const QSize& dialog)
{
    // C++ division cuts toward zero, as the placement wants for a larger dialog too.
    return owner.topLeft() +
           QPoint((owner.width() - dialog.width()) / 2, (owner.height() - dialog.height()) / 2);
}

void ExitDlg::ApplySkinStyle(QWidget* dialog)
{
    const QString sheet = SkinFolder::ReadText(QStringLiteral("ToolBar.css"));
    if (!sheet.isEmpty())
        dialog->setStyleSheet(sheet);
}

int ExecCenteredOver(StyledDialog* dialog, QWidget* owner)
{
    dialog->setAttribute(Qt::WA_Moved, false);
    if (owner != nullptr) {
        const QRect global(owner->mapToGlobal(owner->rect().topLeft()), owner->size());
        dialog->move(ExitDlg::CenteredOver(global, dialog->size()));
    }
    return dialog->exec();
}

ExitDlg::ExitDlg(QWidget* parent) : StyledDialog(parent), ui(new Ui_ExitDlg)
{
    ui->setupUi(this);
    // A dialog of its own, still without the window manager's frame.
    setWindowFlags(windowFlags() | Qt::Dialog);
    ApplySkinStyle(this);
    ui->btnOK->setCursor(Qt::PointingHandCursor);
    connect(ui->btnOK, &QPushButton::clicked, this, &ExitDlg::OnOKClicked);
    connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::reject);
    ui->chkMin->setChecked(true);
}

ExitDlg::~ExitDlg()
{
    delete ui;
}

void ExitDlg::OnOKClicked()
{
    neverNotify = ui->chkNeverNotify->isChecked();
    quitChosen = ui->chkQuit->isChecked();
    accept();
}

int ExitDlg::ExecCentered()
{
    return ExecCenteredOver(this, mainFrame);
}
