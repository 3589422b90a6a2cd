#include "platform/SoundPlayer.h"

#include <QApplication>
#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>

EffectSoundPlayer::EffectSoundPlayer(QObject* parent) : QObject(parent) {}

EffectSoundPlayer::~EffectSoundPlayer() = default;

void EffectSoundPlayer::Play(const QString& file)
{
    if (!QFileInfo(file).isFile()) {
        QApplication::beep();
        return;
    }
    if (effect == nullptr) {
        effect = new QSoundEffect(this);
        connect(effect, &QSoundEffect::statusChanged, this, [this]() {
            if (effect->status() == QSoundEffect::Error)
                QApplication::beep();
        });
    }
    effect->stop();
    effect->setSource(QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()));
    effect->play();
}
