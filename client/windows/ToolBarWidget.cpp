#include "windows/ToolBarWidget.h"

#include "windows/ExitDlg.h"
#include "windows/MainWindowOps.h"
#include "windows/SearchBar.h"
#include "windows/SkinFolder.h"
#include "windows/StyledDialog.h"
#include "windows/UserInfoLabel.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>

namespace {

QPushButton* makeButton(QFrame* toolBar, const char* name, bool fixedSize = true)
{
    auto* button = new QPushButton(toolBar);
    button->setObjectName(QString::fromLatin1(name));
    if (fixedSize)
        button->setFixedSize(30, 30);
    return button;
}

QSpacerItem* fixedGap(int width)
{
    return new QSpacerItem(width, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
}

ToolBarWidget::ExitAnswer askWithExitDialog(QWidget* mainWindow)
{
    ExitDlg dialog(mainWindow);
    dialog.SetMainFrame(mainWindow);
    ToolBarWidget::ExitAnswer answer;
    answer.accepted = dialog.ExecCentered() == QDialog::Accepted;
    answer.neverNotify = dialog.IsNeverNotify();
    answer.quitChosen = dialog.IsQuitChosen();
    return answer;
}

} // namespace

void Ui_ToolBarWidget::setupUi(QFrame* toolBar)
{
    if (toolBar->objectName().isEmpty())
        toolBar->setObjectName(QStringLiteral("ToolBarWidget"));
    toolBar->resize(965, 54);
    horizontalLayout_4 = new QHBoxLayout(toolBar);
    horizontalLayout_4->setObjectName(QStringLiteral("horizontalLayout_4"));
    horizontalLayout_4->setSpacing(6);
    const QMargins margins = horizontalLayout_4->contentsMargins();
    horizontalLayout_4->setContentsMargins(5, margins.top(), 5, margins.bottom());

    // The logo's size comes from the style sheet.
    btnLogo = makeButton(toolBar, "btnLogo", false);
    horizontalLayout_4->addWidget(btnLogo);
    horizontalLayout_4->addItem(fixedGap(10));

    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->setSpacing(3);
    btnPrev = makeButton(toolBar, "btnPrev");
    horizontalLayout_3->addWidget(btnPrev);
    horizontalLayout_3->addItem(fixedGap(1));
    btnNext = makeButton(toolBar, "btnNext");
    horizontalLayout_3->addWidget(btnNext);
    horizontalLayout_3->addItem(fixedGap(20));
    wgtSearchBar = new SearchBar(toolBar);
    wgtSearchBar->setObjectName(QStringLiteral("wgtSearchBar"));
    wgtSearchBar->setFixedSize(272, 34);
    wgtSearchBar->setFrameShape(QFrame::StyledPanel);
    wgtSearchBar->setFrameShadow(QFrame::Raised);
    horizontalLayout_3->addWidget(wgtSearchBar);
    horizontalLayout_4->addLayout(horizontalLayout_3);

    horizontalLayout_4->addItem(new QSpacerItem(178, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setSpacing(2);
    wgtUserInfo = new UserInfoLabel(toolBar);
    wgtUserInfo->setObjectName(QStringLiteral("wgtUserInfo"));
    wgtUserInfo->setFixedHeight(31);
    wgtUserInfo->setMinimumWidth(60);
    wgtUserInfo->setFrameShape(QFrame::NoFrame);
    horizontalLayout_2->addWidget(wgtUserInfo);
    btnMessage = makeButton(toolBar, "btnMessage");
    btnMessage->setCheckable(true);
    horizontalLayout_2->addWidget(btnMessage);
    horizontalLayout_2->addItem(fixedGap(1));
    btnSettings = makeButton(toolBar, "btnSettings");
    btnSettings->setCheckable(true);
    horizontalLayout_2->addWidget(btnSettings);
    horizontalLayout_4->addLayout(horizontalLayout_2);

    horizontalLayout_4->addItem(fixedGap(27));

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(2);
    btnMin = makeButton(toolBar, "btnMin");
    horizontalLayout->addWidget(btnMin);
    horizontalLayout->addItem(fixedGap(1));
    btnMax = makeButton(toolBar, "btnMax");
    btnMax->setCheckable(true);
    horizontalLayout->addWidget(btnMax);
    horizontalLayout->addItem(fixedGap(1));
    btnClose = makeButton(toolBar, "btnClose");
    horizontalLayout->addWidget(btnClose);
    horizontalLayout->addItem(fixedGap(1));
    horizontalLayout_4->addLayout(horizontalLayout);

    retranslateUi(toolBar);
    QMetaObject::connectSlotsByName(toolBar);
}

void Ui_ToolBarWidget::retranslateUi(QFrame*)
{
    const auto tr = [](const char* text) { return QCoreApplication::translate("ToolBarWidget", text); };
    btnPrev->setToolTip(tr("Back"));
    btnNext->setToolTip(tr("Forward"));
    btnMessage->setToolTip(tr("Message Center"));
    btnSettings->setToolTip(tr("Setup"));
    btnMin->setToolTip(tr("Min"));
    btnMax->setToolTip(tr("Maximize"));
    btnClose->setToolTip(tr("Close"));
    for (QPushButton* button : {btnLogo, btnPrev, btnNext, btnMessage, btnSettings, btnMin, btnMax, btnClose})
        button->setText(QString());
}

ToolBarWidget::ToolBarWidget(QWidget* parent) : QFrame(parent), exitQuestion(askWithExitDialog)
{
    ui.setupUi(this);
    const QString sheet = SkinFolder::ReadText(QStringLiteral("ToolBar.css"));
    if (!sheet.isEmpty())
        setStyleSheet(sheet);
    ui.btnMax->setCheckable(true);
    ui.btnMax->setChecked(false);
    ui.btnMessage->setCheckable(true);
    ui.btnSettings->setCheckable(true);
    ui.wgtSearchBar->SetPlaceholder(tr("Search device,SN"));

    connect(ui.btnMin, &QPushButton::clicked, this, &ToolBarWidget::OnBtnMinimize);
    connect(ui.btnMax, &QPushButton::clicked, this, &ToolBarWidget::OnBtnMaxOrRestore);
    connect(ui.btnClose, &QPushButton::clicked, this, &ToolBarWidget::OnBtnClose);
    connect(ui.btnMessage, &QPushButton::clicked, this, &ToolBarWidget::OnBtnMessage);
    connect(ui.btnSettings, &QPushButton::clicked, this, &ToolBarWidget::OnBtnSettings);
    connect(ui.wgtUserInfo, &UserInfoLabel::SignalPressed, this, &ToolBarWidget::OnShowUserPage);
    connect(ui.btnLogo, &QPushButton::clicked, this, &ToolBarWidget::OnBtnLogo);
    connect(ui.btnPrev, &QPushButton::clicked, this, &ToolBarWidget::OnBtnPrev);
    connect(ui.btnNext, &QPushButton::clicked, this, &ToolBarWidget::OnBtnNext);
    connect(ui.wgtSearchBar, &SearchBar::SignalSearch, this, &ToolBarWidget::OnBtnSearch);

    for (QWidget* widget :
         std::initializer_list<QWidget*>{ui.btnMax, ui.btnMin, ui.btnClose, ui.btnMessage, ui.btnSettings,
                                         ui.btnPrev, ui.btnNext, ui.btnLogo, ui.wgtUserInfo})
        widget->setCursor(Qt::PointingHandCursor);
}

ToolBarWidget::~ToolBarWidget() = default;

void ToolBarWidget::SetUserName(QString name)
{
    ui.wgtUserInfo->SetName(name);
}

void ToolBarWidget::SetUserPicture(QString picture, bool isFile)
{
    ui.wgtUserInfo->SetPicture(picture, isFile);
}

void ToolBarWidget::SetMessageIndicator(bool unread)
{
    RestyleButton(ui.btnMessage, unread ? QStringLiteral("btnHasMessage") : QStringLiteral("btnMessage"));
}

void ToolBarWidget::SetSettingsIndicator(bool unread)
{
    RestyleButton(ui.btnSettings, unread ? QStringLiteral("btnHasSettings") : QStringLiteral("btnSettings"));
}

QString ToolBarWidget::UserName() const
{
    return ui.wgtUserInfo->Name();
}

QString ToolBarWidget::UserPicture() const
{
    return ui.wgtUserInfo->PictureFile();
}

bool ToolBarWidget::MessageIndicator() const
{
    return ui.btnMessage->objectName() == QLatin1String("btnHasMessage");
}

bool ToolBarWidget::SettingsIndicator() const
{
    return ui.btnSettings->objectName() == QLatin1String("btnHasSettings");
}

void ToolBarWidget::RestyleButton(QWidget* button, QString objectName)
{
    button->setObjectName(objectName);
    // The style sheet's rules are matched when a widget is polished; polishing
    // again makes the rules of the new name apply now.
    style()->unpolish(button);
    style()->polish(button);
    button->update();
}

IMainWindowOps* ToolBarWidget::MainWindow() const
{
    return dynamic_cast<IMainWindowOps*>(parentWidget());
}

StyledDialog* ToolBarWidget::MainDialogWindow() const
{
    return qobject_cast<StyledDialog*>(parentWidget());
}

void ToolBarWidget::Command(const char* name, const QString& params)
{
    IMainWindowOps* window = MainWindow();
    if (!window)
        return;
    QString dropped;
    window->OnQuery(QString::fromLatin1(name), params, dropped);
}

void ToolBarWidget::OnBtnMinimize()
{
    if (QWidget* window = parentWidget())
        window->showMinimized();
}

void ToolBarWidget::OnBtnMaxOrRestore()
{
    StyledDialog* dialog = MainDialogWindow();
    if (!dialog)
        return;
    if (dialog->maximized) {
        ui.btnMax->setChecked(false);
        ui.btnMax->setToolTip(tr("Maximize"));
        dialog->ShowRestored();
    } else {
        ui.btnMax->setChecked(true);
        ui.btnMax->setToolTip(tr("Restore"));
        dialog->ShowMaximizedArea(false);
    }
    if (IMainWindowOps* window = MainWindow()) {
        window->SendMsgToJS(QStringLiteral("UpdateOcxFrameSize"), QString());
        window->PlaceUserInfoDlg();
    }
}

void ToolBarWidget::OnBtnClose()
{
    // Without a main window there is nothing to close (nor to ask over).
    IMainWindowOps* window = MainWindow();
    if (!window)
        return;
    bool quit = false;
    if (window->IsQuitPrompt()) {
        const ExitAnswer answer = exitQuestion(parentWidget());
        if (!answer.accepted)
            return;
        window->SetQuitPrompt(!answer.neverNotify);
        if (answer.neverNotify)
            window->SetQuitMinimize(!answer.quitChosen);
        quit = answer.quitChosen;
    } else {
        quit = !window->IsQuitMinimize();
    }
    if (quit) {
        window->DisableCloseIntercept();
        window->SendMsgToJS(QStringLiteral("Quit"), QString());
    } else {
        Command("CloseFrame");
    }
}

void ToolBarWidget::OnBtnMessage()
{
    Command("ToMessage");
}

void ToolBarWidget::OnBtnSettings()
{
    Command("ToSetting");
}

void ToolBarWidget::OnShowUserPage()
{
    if (IMainWindowOps* window = MainWindow())
        window->ToggleUserInfoDlg();
}

void ToolBarWidget::OnBtnLogo()
{
    Command("ToHome");
}

void ToolBarWidget::OnBtnPrev()
{
    Command("GoBack");
}

void ToolBarWidget::OnBtnNext()
{
    Command("GoForward");
}

void ToolBarWidget::OnBtnSearch(QString text)
{
    Command("Search", text);
}

void ToolBarWidget::mouseDoubleClickEvent(QMouseEvent*)
{
    OnBtnMaxOrRestore();
}

void ToolBarWidget::paintEvent(QPaintEvent*)
{
    // The bar has no background of its own: the main window's skin shows
    // through. Only the two-tone separator before the window buttons is drawn.
    QPainter painter(this);
    const int x = width() - kSeparatorOffset;
    painter.setPen(QPen(QColor(32, 34, 36), 1, Qt::SolidLine));
    painter.drawLine(x, 17, x, 38);
    painter.setPen(QPen(QColor(53, 53, 53), 1, Qt::SolidLine));
    painter.drawLine(x + 1, 17, x + 1, 38);
}
