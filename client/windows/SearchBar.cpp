#include "windows/SearchBar.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QToolButton>

namespace {

// The two round buttons at the ends of the field; their pictures come from
// the skin's style sheet.
constexpr int kButtonSize = 24;

QToolButton* makeButton(QWidget* parent, const char* name)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFocusPolicy(Qt::ClickFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(kButtonSize, kButtonSize);
    return button;
}

} // namespace

SearchBar::SearchBar(QWidget* parent) : QFrame(parent)
{
    edtFilter = new QLineEdit(this);
    edtFilter->setObjectName(QStringLiteral("edtFilter"));
    edtFilter->setMaxLength(kMaxLength);
    edtFilter->setFocusPolicy(Qt::ClickFocus);
    edtFilter->installEventFilter(this);
    // Characters that would break the page's search or its markup never
    // reach it. The validator matches the whole text, as the pattern needs.
    edtFilter->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kAllowedPattern)), edtFilter));
    connect(edtFilter, &QLineEdit::textEdited, this, &SearchBar::OnEditFilterChanged);

    btnClear = makeButton(this, "btnClear");
    btnClear->hide();
    connect(btnClear, &QToolButton::clicked, this, &SearchBar::OnBtnClearClicked);

    btnSearch = makeButton(this, "btnSearch");
    connect(btnSearch, &QToolButton::clicked, this, &SearchBar::OnBtnSearchClicked);
}

void SearchBar::SetPlaceholder(QString text)
{
    edtFilter->setText(text);
    placeholder = text;
}

void SearchBar::ShowPlaceholder()
{
    btnClear->hide();
    edtFilter->setText(placeholder);
}

void SearchBar::OnEditFilterChanged(QString text)
{
    // A character typed into the placeholder: keep only what the user typed.
    const QString head = text.left(placeholder.size());
    if (text != head && head == placeholder) {
        text.remove(placeholder);
        edtFilter->setText(text);
    }
    btnClear->setVisible(!text.isEmpty());
    if (text.isEmpty())
        emit SignalClear();
}

void SearchBar::OnBtnClearClicked()
{
    edtFilter->setText(placeholder);
    btnClear->hide();
    emit SignalClear();
}

void SearchBar::OnBtnSearchClicked()
{
    QString text = edtFilter->text();
    if (text.isEmpty()) {
        edtFilter->setText(placeholder);
        btnClear->hide();
    }
    // The placeholder still in the field means no filter. Compared with the
    // text that was put there, so a translation of another context cannot
    // make the placeholder itself the search text.
    if (text == placeholder)
        text.clear();
    emit SignalSearch(text);
}

bool SearchBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != edtFilter)
        return QFrame::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::FocusIn:
        if (edtFilter->text() == placeholder)
            edtFilter->clear();
        break;
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            OnBtnSearchClicked();
            btnSearch->setFocus(Qt::OtherFocusReason);
        }
        break;
    }
    default:
        break;
    }
    return false;
}

void SearchBar::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    const int w = width();
    const int h = height();
    btnSearch->move(5, (h - btnSearch->height()) / 2);
    btnClear->move(w - btnClear->width() - 5, (h - btnClear->height()) / 2);
    edtFilter->move(35, 0);
    edtFilter->setFixedWidth(w - btnSearch->width() - btnClear->width() - 5);
    // The field fills the bar's height so its text sits on the bar's middle.
    edtFilter->setFixedHeight(h);
}
