#include "app/ProgramIdentity.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>

const char* const ProgramIdentity::kApplicationName = "Ovantis";
const char* const ProgramIdentity::kDesktopFileName = "ovantis";

void ProgramIdentity::Apply()
{
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    // No organisation: the standard folders would nest the program's own
    // under it (~/.config/<organisation>/Ovantis).
    QCoreApplication::setOrganizationName(QString());
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
}
