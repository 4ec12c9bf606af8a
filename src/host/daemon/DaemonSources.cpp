#include "host/daemon/DaemonSources.h"

#include "cli/CommandLine.h"
#include "host/FieldChecks.h"
#include "settings/ConnectionSettings.h"
#include "settings/LeadingInt.h"
#include "support/FirstLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ProfileConnection ReadProfileConnection(const std::string& strPath)
{
    ProfileConnection profile;
    profile.m_strPath = strPath;
    // A profile that exists but cannot be read would otherwise load as empty and be overwritten
    // with the first presence record, losing the saved port and password.
    struct stat status {};
    if (stat(strPath.c_str(), &status) != 0) {
        if (errno != ENOENT)
            profile.m_strError = "cannot use the profile " + strPath + ": " + std::strerror(errno);
        return profile; // made by the first write
    }
    profile.m_bExists = true;
    if (S_ISDIR(status.st_mode)) {
        profile.m_strError = "the profile " + strPath + " is a directory";
        return profile;
    }
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        profile.m_strError = "cannot read the profile " + strPath + ": " + std::strerror(errno);
        return profile;
    }
    close(fd);
    static constexpr std::string_view kKeys[] = {kKeyPort, kKeyPassword};
    if (const auto values = CProfileFile(strPath).GetStrings(kConnectionSection, kKeys)) {
        profile.m_strPort = (*values)[0].value_or(std::string());
        profile.m_bPassword = !(*values)[1].value_or(std::string()).empty();
    }
    return profile;
}

PortChoice ResolvePort(const DaemonOptions& options, const ProfileConnection& profile)
{
    PortChoice choice;
    if (options.m_strPort) {
        // Checked when it was given.
        ParseNumber<uint32_t>(*options.m_strPort, kMinPort, kMaxPort, choice.m_nPort);
        const DaemonOptions::Given& given = options.m_given.at("port");
        choice.m_source = given.m_source;
        choice.m_strSource = given.m_strSource;
        return choice;
    }
    if (profile.m_strPort.empty()) {
        choice.m_nPort = 8370;
        choice.m_strSource = "factory";
        return choice;
    }
    // Read as the window reads it (a leading number), then held to the window's range.
    choice.m_source = SettingSource::Profile;
    choice.m_strSource = "profile " + profile.m_strPath;
    const int32_t nPort = ParseLeadingInt(profile.m_strPort);
    if (nPort < static_cast<int32_t>(kMinPort) || nPort > static_cast<int32_t>(kMaxPort)) {
        choice.m_strError = "profile " + profile.m_strPath + ": [" + kConnectionSection + "] " + kKeyPort +
                            ": not a port in " + std::to_string(kMinPort) + ".." + std::to_string(kMaxPort) + ": " +
                            profile.m_strPort + " (give --port, or correct the profile)";
        return choice;
    }
    choice.m_nPort = static_cast<uint32_t>(nPort);
    return choice;
}

PasswordChoice ResolvePassword(const DaemonOptions& options, const ProfileConnection& profile)
{
    PasswordChoice choice;
    if (!options.m_strPasswordFile) {
        choice.m_source = profile.m_bPassword ? SettingSource::Profile : SettingSource::Factory;
        choice.m_strSource = profile.m_bPassword ? "profile " + profile.m_strPath : "factory";
        return choice;
    }
    const std::string& strFile = *options.m_strPasswordFile;
    const DaemonOptions::Given& given = options.m_given.at("password-file");
    choice.m_source = given.m_source;
    choice.m_strSource = strFile + " (" + given.m_strSource + ")";
    choice.m_strPassword = ReadFirstLine(strFile);
    if (!choice.m_strPassword) {
        choice.m_strError = "cannot read the password file " + strFile + ": " + std::strerror(errno);
        return choice;
    }
    // An empty first line would otherwise mean "no password given" and let the profile's or the
    // factory password in unnoticed.
    if (choice.m_strPassword->empty()) {
        choice.m_strError = "the password file " + strFile + " is empty";
        return choice;
    }
    // As sshd says of a key file: a secret others can read is no longer the operator's alone.
    struct stat status {};
    if (stat(strFile.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char szMode[8];
        std::snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        choice.m_warnings.push_back("the password file " + strFile + " is readable by " +
                                    ((status.st_mode & S_IROTH) ? "others" : "its group") + " (mode " + szMode +
                                    "); make it readable by its owner alone (chmod 600)");
    }
    return choice;
}
