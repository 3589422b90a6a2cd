#include "windows/PwdModifyPromptDlg.h"
#include "windows/ExitDlg.h"
#include "windows/PromptForm.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

void Ui_PwdModifyPromptDlg::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("PwdModifyPromptDlg"));
    dialog->setWindowTitle(QCoreApplication::translate("PwdModifyPromptDlg", "PwdModifyPromptDlg"));
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setFixedSize(340, 220);
    verticalLayout_2 = new QVBoxLayout(dialog);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    frameTop = PromptForm::TitleBand(dialog, &horizontalLayout_4, &label);
    label->setText(QCoreApplication::translate("PwdModifyPromptDlg", "Prompt"));
    verticalLayout_2->addWidget(frameTop);

    verticalLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    frameBottom = PromptForm::ButtonBand(dialog, &horizontalLayout_3, &btnOK, true);
    btnOK->setText(QCoreApplication::translate("PwdModifyPromptDlg", "OK"));
    verticalLayout_2->addWidget(frameBottom);
}

PwdModifyPromptDlg::PwdModifyPromptDlg(QWidget* parent) : StyledDialog(parent), ui(new Ui_PwdModifyPromptDlg)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::Dialog);
    ExitDlg::ApplySkinStyle(this);
    ui->btnOK->setCursor(Qt::PointingHandCursor);
    connect(ui->btnOK, &QPushButton::clicked, this, &PwdModifyPromptDlg::OnOKClicked);
}

PwdModifyPromptDlg::~PwdModifyPromptDlg()
{
    delete ui;
}

void PwdModifyPromptDlg::OnOKClicked()
{
    accept();
}

int PwdModifyPromptDlg::ExecCentered()
{
    return ExecCenteredOver(this, owner);
}

void PwdModifyPromptDlg::paintEvent(QPaintEvent* event)
{
    StyledDialog::paintEvent(event);
    QPainter painter(this);
    painter.setPen(QColor(186, 186, 186));
    QFont font = this->font();
    font.setFamily(QStringLiteral("Microsoft YaHei"));
    font.setPixelSize(14);
    painter.setFont(font);
    painter.drawText(QRect(5, 94, width() - 10, 30), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromLatin1(kNotice));
}
