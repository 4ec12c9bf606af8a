#pragma once
// How the cluster's records are named and written in the key-value bucket. A key never carries a
// name: names are raw bytes (any byte, up to the frame limit) and a key may hold only a few
// characters, so a key is a class and the hex SHA-256 of the name, and the record's value holds the
// name itself. Two names with one hash are told apart by the value (and a claim whose key is taken
// by another name is refused, never shared).
//
//   s.<hash of name>  a server's claim: value = the node holding it, the name, the login's role
//   v.<hash of name>  a viewer's claim: the same
//   n.<hash of node>  a node's heartbeat: value = node, link address, start time, counter

#include <cstdint>
#include <optional>
#include <string>

enum class RecordClass { Server, Viewer, Node };

// "s.", "v." or "n." and 64 lowercase hex digits.
std::string RecordKey(RecordClass recordClass, const std::string& strName);
// The claim key of a login with this role (0 server, anything else viewer).
std::string ClaimKey(int32_t nRole, const std::string& strName);
// The class of a key this code wrote; nothing for any other key (a key from elsewhere is ignored).
std::optional<RecordClass> KeyClass(const std::string& strKey);

struct ClaimValue {
    std::string m_strNode;
    std::string m_strName;
    int32_t m_nRole = 0; // as the login gave it; 0 (server) exactly where the key is a server's
};

struct HeartbeatValue {
    std::string m_strNode;
    std::string m_strLinkAddress;
    uint64_t m_nStartMs = 0; // wall clock at the node's start, milliseconds since 1970
    uint64_t m_nCounter = 0; // grows with every renewal
};

// Values are a version byte and length-prefixed fields; a value that does not parse whole (wrong
// version, a length past the end, bytes left over) is nothing, and the record is ignored.
std::string EncodeClaim(const ClaimValue& value);
std::optional<ClaimValue> DecodeClaim(const std::string& strValue);
std::string EncodeHeartbeat(const HeartbeatValue& value);
std::optional<HeartbeatValue> DecodeHeartbeat(const std::string& strValue);
