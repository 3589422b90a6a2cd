#pragma once

#include <QFrame>
#include <QString>

class QLineEdit;
class QToolButton;

// The tool bar's search field. Its placeholder is real text in the field,
// not the toolkit's placeholder: it is recognised there and stripped or
// cleared as soon as the user starts typing.
class SearchBar : public QFrame
{
    Q_OBJECT
public:
    // Longest text the field takes, and what it refuses anywhere in it.
    static constexpr int kMaxLength = 30;
    static constexpr const char* kAllowedPattern = "[^<>;:&'\"]*";

    explicit SearchBar(QWidget* parent = nullptr);

    void SetPlaceholder(QString text);
    void ShowPlaceholder();

    QLineEdit* Field() const { return edtFilter; }
    QToolButton* ClearButton() const { return btnClear; }
    QToolButton* SearchButton() const { return btnSearch; }

signals:
    // The text to search for; empty means no filter.
    void SignalSearch(QString text);
    void SignalClear();

public slots:
    void OnEditFilterChanged(QString text);
    void OnBtnClearClicked();
    void OnBtnSearchClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QLineEdit* edtFilter;
    QToolButton* btnClear;
    QToolButton* btnSearch;
    QString placeholder;
};
