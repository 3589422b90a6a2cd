#include "windows/UserInfoLabel.h"

#include "windows/SkinFolder.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>

namespace {

const QString kUserPicture = QStringLiteral("UserDefined.jpg");

// The bytes of a data text's Base64 part; false when it has no "base64,"
// marker or the part is not valid Base64.
bool decodeDataText(const QString& text, QByteArray& bytes)
{
    static const QString marker = QStringLiteral("base64,");
    const qsizetype at = text.indexOf(marker);
    if (at < 0)
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(text.mid(at + marker.size()).toUtf8(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    bytes = *decoded;
    return true;
}

} // namespace

UserInfoLabel::UserInfoLabel(QWidget* parent) : QFrame(parent) {}

void UserInfoLabel::SetName(QString name)
{
    userName = name;
    update();
}

void UserInfoLabel::SetPicture(QString picture, bool isFile)
{
    pictureFile = picture;
    if (!isFile) {
        pictureFile = kUserPicture;
        // Decoded before the file is touched, and replaced in one step: a
        // text that is not a picture's data keeps the earlier picture whole.
        QByteArray bytes;
        if (decodeDataText(picture, bytes)) {
            QSaveFile file(SkinFolder::WritablePath(kUserPicture));
            if (file.open(QIODevice::WriteOnly)) {
                file.write(bytes);
                file.commit();
            }
        }
    }
    update();
}

QFont UserInfoLabel::NameFont() const
{
    QFont nameFont = font();
    nameFont.setFamily(QStringLiteral("Microsoft YaHei"));
    nameFont.setPixelSize(kNamePixelSize);
    return nameFont;
}

void UserInfoLabel::mousePressEvent(QMouseEvent*)
{
    emit SignalPressed();
}

void UserInfoLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect pictureRect(kPictureX, kPictureY, kPictureSize, kPictureSize);
    // A missing picture draws nothing in its square; the frame and the name
    // are still drawn.
    // The user's picture comes back from wherever it could be written.
    const QPixmap avatar(SkinFolder::Find(pictureFile));
    if (!avatar.isNull())
        painter.drawPixmap(pictureRect, avatar);
    const QPixmap overlay(SkinFolder::Path(QStringLiteral("ToolBar/UserLogo.png")));
    if (!overlay.isNull())
        painter.drawPixmap(pictureRect, overlay);

    painter.setPen(QColor(212, 212, 212));
    const QFont nameFont = NameFont();
    painter.setFont(nameFont);
    const int w = QFontMetrics(nameFont).horizontalAdvance(userName);
    setFixedWidth(w + kExtraWidth);
    painter.drawText(QRect(kNameX, kPictureY, w, kPictureSize), Qt::AlignLeft | Qt::AlignVCenter, userName);
}
