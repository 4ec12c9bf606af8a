#pragma once

// Where the application's pictures live inside the program (see CMakeLists.txt here).
// icon.png:    the application icon, 32 x 32 (window icon and notification-area icon).
// picture.bmp: the picture button's face, 218 x 21, 24 bits per pixel; its top-left colour
//              is the one drawn transparent.
inline constexpr const char* g_pszApplicationIcon = ":/vexa/icon.png";
inline constexpr const char* g_pszButtonPicture = ":/vexa/picture.bmp";
