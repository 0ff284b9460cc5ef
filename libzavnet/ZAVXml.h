#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav {

class ZAVXmlDocument;

/// A view of one element of a parsed document; valid while its document lives.
class ZAVXmlElement {
public:
    /// The element's name as written, prefix included ("p:ZAVAddress").
    std::string Name() const;
    /// The value of the attribute whose name, as written, is exactly name, with character and
    /// entity references resolved; nothing when there is none.
    std::optional<std::string> Attribute(std::string_view name) const;
    /// The first child element with that local name in no namespace.
    std::optional<ZAVXmlElement> FirstChild(std::string_view name) const;
    /// Every element at a relative path of child names ("Addresses/IPAddress"), each step by name
    /// in no namespace, in document order.
    std::vector<ZAVXmlElement> SelectElements(std::string_view path) const;
    /// All text inside the element, nested elements' text included, references resolved.
    std::string Text() const;

private:
    friend class ZAVXmlDocument;
    explicit ZAVXmlElement(void* node) noexcept : node_(node) {}
    void* node_ = nullptr; // xmlNodePtr
};

/// One parsed XML document. Parsing accepts only a complete, well-formed, namespace-correct
/// document with exactly one root element that declares no entity and no attribute list (a bare
/// DOCTYPE is fine) and gives no element more than 64 attributes, reads the text as UTF-8, loads no
/// DTD or external entity, uses no network and prints nothing; so no text read from it is longer
/// than the document itself.
class ZAVXmlDocument {
public:
    ~ZAVXmlDocument();
    ZAVXmlDocument(const ZAVXmlDocument&) = delete;
    ZAVXmlDocument& operator=(const ZAVXmlDocument&) = delete;

    /// The parsed document, or null when the text is not such a document.
    static std::unique_ptr<ZAVXmlDocument> Parse(std::string_view text);

    std::optional<ZAVXmlElement> Root() const;

private:
    explicit ZAVXmlDocument(void* doc) noexcept : doc_(doc) {}
    void* doc_ = nullptr; // xmlDocPtr
};

} // namespace zav
