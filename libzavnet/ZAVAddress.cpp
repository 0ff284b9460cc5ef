/*
 * Holds the record of an announced source and converts it between its fields, its full name and
 * its XML text. FromXML parses the document, lets Create split the full name and construct the
 * record, then passes the listed addresses through AddAddress, so a parsed record follows the same
 * order and duplicate rules as one built by hand. ToXML goes the other way and sends its element
 * texts through one escaping helper. Nothing here takes a lock, so an owner that shares a record
 * between threads must guard it.
 */
#include "ZAVAddress.h"

#include "ZAVExceptions.h"
#include "ZAVMetadata.h"
#include "ZAVText.h"

#include <cstdio>

namespace zav {
namespace {

// Counted in UTF-16 code units, not bytes: an accented letter stored as two UTF-8 bytes counts as
// one.
constexpr size_t FullNameLimit = 63;

// Element text: the three markup characters as entity references, every other control
// character and the two non-characters U+FFFE and U+FFFF as hexadecimal character references.
void AppendEscaped(std::string& out, std::string_view text) {
    // The longest reference, "&#xFFFF;", takes 8 characters and the terminating zero.
    char reference[16];
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (c == '&') {
                out += "&amp;";
            } else if (c == '<') {
                out += "&lt;";
            } else if (c == '>') {
                out += "&gt;";
            } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                // 0x1F becomes "&#x1F;"; tab, line feed and carriage return stay as they are.
                std::snprintf(reference, sizeof reference, "&#x%X;", c);
                out += reference;
            } else {
                out += static_cast<char>(c);
            }
            ++at;
            continue;
        }
        const ZAVText::CodePoint cp = ZAVText::DecodeAt(text, at);
        if (!cp.wellFormed) {
            // A cut between the halves of a pair leaves the first half in its three-byte form.
            if (c == 0xED && at + 1 < text.size() &&
                static_cast<unsigned char>(text[at + 1]) >= 0xA0) {
                // ED followed by A0 or more encodes U+D800 to U+DFFF: U+D83D, for example, arrives
                // as ED A0 BD. It gets a message of its own because cutting a text is the usual
                // cause.
                throw ZAVArgumentException(
                    "The text holds half of a surrogate pair without the other "
                    "half and cannot be written as XML.");
            }
            throw ZAVArgumentException(
                "The text is not well-formed UTF-8 and cannot be written as XML.");
        }
        if (cp.value == 0xFFFE || cp.value == 0xFFFF) {
            std::snprintf(reference, sizeof reference, "&#x%X;", static_cast<unsigned>(cp.value));
            out += reference;
        } else {
            out.append(text.substr(at, cp.length));
        }
        at += cp.length;
    }
}

// Only the text is escaped; name goes out as it is and must already be a valid element name.
void AppendElement(std::string& out, std::string_view indent, std::string_view name,
                   std::string_view text) {
    out += indent;
    out += '<';
    out += name;
    out += '>';
    AppendEscaped(out, text);
    out += "</";
    out += name;
    out += ">\n";
}

} // namespace

ZAVAddress::ZAVAddress(std::string machineName, std::string name, int32_t port)
    : MachineName(std::move(machineName)), Name(std::move(name)), Port(port) {
    // The limit is applied at construction only; a later assignment to MachineName or Name is not
    // cut.
    LimitNameLength();
}

std::string ZAVAddress::ToString() const {
    return MachineName + " (" + Name + ")";
}

void ZAVAddress::LimitNameLength() {
    const size_t fullLength = ZAVText::Utf16Length(ToString());
    if (fullLength <= FullNameLimit) {
        return;
    }
    // A machine name of 6 units and a source name of 60 make 6 + 3 + 60 = 69, so excess is 6 and
    // the source name keeps 54.
    const size_t excess = fullLength - FullNameLimit;
    const size_t nameLength = ZAVText::Utf16Length(Name);
    // Even dropping the whole source name would leave nothing of it or not be enough, so it stays
    // uncut and the full name stays over the limit.
    if (nameLength <= excess) {
        return;
    }
    // A pair that the cut would split is left out whole, so the name stays writable; the full
    // name then has 62 code units before the trimming.
    Name = std::string(ZAVText::Trim(ZAVText::Utf16Prefix(Name, nameLength - excess)));
}

bool ZAVAddress::AddAddress(const ZAVIPAddress& address) {
    ZAVIPAddress candidate = address;
    // Mapping comes before the duplicate test, so the plain and the mapped form of one IPv4
    // address count as the same entry.
    if (candidate.IsIPv4()) {
        candidate = candidate.MapToIPv6();
    } else if (candidate.IsIPv6LinkLocal()) {
        return false;
    }
    if (HasAddress(candidate)) {
        return false;
    }
    const bool candidateIsIPv4 = ZAVUtils::IsIPv4(&candidate);
    // The new address goes to the end of its own family: IPv4 A and IPv6 B plus IPv4 C give A, C,
    // B. Building the list aside leaves Addresses untouched if an allocation fails.
    std::vector<ZAVIPAddress> list;
    list.reserve(Addresses.size() + 1);
    for (const auto& a : Addresses) {
        if (ZAVUtils::IsIPv4(&a)) {
            list.push_back(a);
        }
    }
    if (candidateIsIPv4) {
        list.push_back(candidate);
    }
    for (const auto& a : Addresses) {
        if (!ZAVUtils::IsIPv4(&a)) {
            list.push_back(a);
        }
    }
    if (!candidateIsIPv4) {
        list.push_back(candidate);
    }
    Addresses = std::move(list);
    return true;
}

bool ZAVAddress::HasAddress(const ZAVIPAddress& address) const {
    for (const auto& a : Addresses) {
        if (a == address) {
            return true;
        }
    }
    return false;
}

std::string ZAVAddress::ToXML() const {
    std::string out = "<ZAVAddress>\n";
    AppendElement(out, "  ", "Name", ToString());
    AppendElement(out, "  ", "Port", std::to_string(Port));
    // Written only when set; FromXML takes a missing element as false.
    if (Removed) {
        AppendElement(out, "  ", "Removed", "True");
    }
    if (Addresses.empty()) {
        out += "  <Addresses />\n";
    } else {
        out += "  <Addresses>\n";
        for (const auto& a : Addresses) {
            AppendElement(out, "    ", "IPAddress", a.ToString());
        }
        out += "  </Addresses>\n";
    }
    out += "</ZAVAddress>";
    return out;
}

// Tests only that both brackets are present, in any order; Create checks the position of the first
// one.
bool ZAVAddress::IsValid(const std::optional<std::string_view>& text) {
    return text.has_value() && !text->empty() && text->find('(') != std::string_view::npos &&
           text->find(')') != std::string_view::npos;
}

std::unique_ptr<ZAVAddress> ZAVAddress::Create(std::string_view fullName, int32_t port) {
    if (!IsValid(fullName)) {
        return nullptr;
    }
    // The source name may hold brackets, the machine name may not: "PC (Cam (1))" splits into "PC"
    // and "Cam (1)".
    const size_t open = fullName.find('(');
    if (open == 0) {
        return nullptr;
    }
    // Without this check rest would be empty below, and its length minus one would wrap round.
    if (open + 1 == fullName.size()) {
        throw ZAVIndexOutOfRangeException(
            "The full name ends with its first \"(\": there is no source name to take.");
    }
    const std::string_view machineName = ZAVText::Trim(fullName.substr(0, open));
    // The last character goes, whatever it is (normally the closing ")"); a character outside
    // the Basic Multilingual Plane goes whole.
    const std::string_view rest = fullName.substr(open + 1);
    const std::string_view name = ZAVText::Utf16Prefix(rest, ZAVText::Utf16Length(rest) - 1);
    return std::make_unique<ZAVAddress>(std::string(machineName), std::string(name), port);
}

std::unique_ptr<ZAVAddress> ZAVAddress::FromXML(std::string_view text) {
    const auto doc = ZAVMetadataUtils::TryParse(text);
    if (!doc) {
        return nullptr;
    }
    const auto root = doc->Root();
    if (!root || root->Name() != "ZAVAddress") {
        return nullptr;
    }
    const auto name = root->FirstChild("Name");
    if (!name) {
        return nullptr;
    }
    const auto port = root->FirstChild("Port");
    if (!port) {
        return nullptr;
    }
    // The port is read before the name is looked at, so a bad port raises even with a bad name.
    const int32_t portNumber = ZAVText::ParseInt32(port->Text());
    auto record = Create(name->Text(), portNumber);
    if (!record) {
        return nullptr;
    }
    // Texts that do not parse are skipped, and AddAddress may reorder or refuse the others, so the
    // list can differ from the document.
    for (const auto& element : root->SelectElements("Addresses/IPAddress")) {
        if (const auto address = ZAVIPAddress::TryParse(element.Text())) {
            record->AddAddress(*address);
        }
    }
    if (const auto removed = root->FirstChild("Removed")) {
        record->Removed = ZAVText::ToLowerAscii(removed->Text()) == "true";
    }
    return record;
}

bool ZAVUtils::IsIPv4(const ZAVIPAddress* address) noexcept {
    if (address == nullptr) {
        return false;
    }
    // Both forms count because AddAddress stores IPv4 addresses mapped.
    return address->IsIPv4() || address->IsIPv4MappedToIPv6();
}

} // namespace zav
