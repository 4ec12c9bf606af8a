#pragma once

#include <functional>

#include <QUrl>

// What the picture button opens: the build setting VEXA_PICTURE_BUTTON_TARGET, a web address
// or a file path, read the way a user would type it (a plain path becomes a file:// URL).
QUrl PictureButtonTarget();

// Opens PictureButtonTarget() with the desktop's default handler for its kind (a web address in
// the default browser). Returns whether the desktop accepted it; callers may ignore that, as
// there is nothing the operator could do about it.
bool OpenPictureButtonTarget();

// How URLs are opened; QDesktopServices::openUrl unless replaced. Tests install their own to
// see what would be opened without starting a browser. An empty function restores the default.
using UrlOpener = std::function<bool(const QUrl&)>;
void SetUrlOpener(UrlOpener opener);
