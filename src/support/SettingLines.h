#pragma once
// The lines of a settings or list file that say something, as one reader gives them to every such
// file: a UTF-8 signature at the start of the text is not part of its first line (editors on some
// systems write one), "#" starts a comment that runs to the end of its line (also after a value,
// but not inside double quotes, so a quoted value may hold one), the blanks around what is left go
// (support/Blanks.h), and lines with nothing left are skipped. Each line keeps its number, counted
// from 1, for the messages about it. Pure: it reads text, never a file.

#include <cstddef>
#include <string_view>
#include <vector>

struct SettingLine {
    size_t m_nLine = 0;         // from 1
    std::string_view m_strText; // into the text given
};

std::vector<SettingLine> SettingLines(std::string_view strText);

// A line's text without its comment, before the blanks are taken off.
std::string_view WithoutComment(std::string_view strLine);
