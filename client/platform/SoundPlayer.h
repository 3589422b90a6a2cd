#pragma once

#include <QObject>
#include <QString>

class QSoundEffect;

// Plays a sound file without waiting; a new sound replaces one still playing.
class ISoundPlayer
{
public:
    virtual ~ISoundPlayer() = default;
    virtual void Play(const QString& file) = 0;
};

// Over QSoundEffect (WAV). A file that cannot be played gives the desktop's
// beep, as the system's default sound did.
class EffectSoundPlayer : public QObject, public ISoundPlayer
{
    Q_OBJECT

public:
    explicit EffectSoundPlayer(QObject* parent = nullptr);
    ~EffectSoundPlayer() override;
    void Play(const QString& file) override;

private:
    QSoundEffect* effect = nullptr;
};
