#pragma once

#include <QFrame>
#include <QString>

// The account label of the tool bar: the user's picture in a round frame and
// the user's name. A press anywhere on it opens or closes the account window.
class UserInfoLabel : public QFrame
{
    Q_OBJECT
public:
    // Where the picture and the name are painted.
    static constexpr int kPictureX = 8;
    static constexpr int kPictureY = 2;
    static constexpr int kPictureSize = 27;
    static constexpr int kNameX = 45;
    // Picture, gaps and the right margin around the name.
    static constexpr int kExtraWidth = 55;
    static constexpr int kNamePixelSize = 14;

    explicit UserInfoLabel(QWidget* parent = nullptr);

    void SetName(QString name);
    // A file of the skin folder when isFile, else a data text whose Base64
    // part after "base64," becomes the skin's "UserDefined.jpg".
    void SetPicture(QString picture, bool isFile);

    QString Name() const { return userName; }
    QString PictureFile() const { return pictureFile; }
    // The font the name is painted with.
    QFont NameFont() const;

signals:
    void SignalPressed();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString userName;
    QString pictureFile;
};
