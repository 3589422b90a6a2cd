#include "windows/PromptForm.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>

namespace PromptForm {

namespace {

QFrame* band(QDialog* dialog, const char* name, int height, QHBoxLayout** layout, const char* layoutName)
{
    auto* frame = new QFrame(dialog);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setFixedHeight(height);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    *layout = new QHBoxLayout(frame);
    (*layout)->setObjectName(QString::fromLatin1(layoutName));
    return frame;
}

} // namespace

QFrame* TitleBand(QDialog* dialog, QHBoxLayout** layout, QLabel** label)
{
    QFrame* frame = band(dialog, "frameTop", 40, layout, "horizontalLayout_4");
    (*layout)->setContentsMargins(10, 0, 10, 0);
    *label = new QLabel(frame);
    (*label)->setObjectName(QStringLiteral("label"));
    (*label)->setStyleSheet(QStringLiteral("color:#d4d4d4;font-size:16px;font-family:\"Microsoft YaHei\";"));
    (*layout)->addWidget(*label);
    return frame;
}

QFrame* ButtonBand(QDialog* dialog, QHBoxLayout** layout, QPushButton** ok, bool centred)
{
    QFrame* frame = band(dialog, "frameBottom", 50, layout, "horizontalLayout_3");
    (*layout)->setContentsMargins(0, 0, 0, 0);
    if (centred)
        (*layout)->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    *ok = new QPushButton(frame);
    (*ok)->setObjectName(QStringLiteral("btnOK"));
    (*ok)->setFixedSize(107, 36);
    (*layout)->addWidget(*ok);
    (*layout)->addItem(new QSpacerItem(106, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    return frame;
}

} // namespace PromptForm
