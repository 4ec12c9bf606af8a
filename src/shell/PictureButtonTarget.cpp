/*
 * Builds a URL from the build setting and hands it to the replaceable opener, or else the desktop.
 */
#include "shell/PictureButtonTarget.h"

#include <utility>

#include <QDesktopServices>
#include <QString>

static UrlOpener g_fnOpenUrl;

QUrl PictureButtonTarget()
{
    // A host name without a scheme gets http here.
    return QUrl::fromUserInput(QString::fromUtf8(VEXA_PICTURE_BUTTON_TARGET));
}

bool OpenPictureButtonTarget()
{
    const QUrl url = PictureButtonTarget();
    return g_fnOpenUrl ? g_fnOpenUrl(url) : QDesktopServices::openUrl(url);
}

void SetUrlOpener(UrlOpener opener)
{
    g_fnOpenUrl = std::move(opener);
}
