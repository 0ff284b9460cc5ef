#include "ZAVXml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>

namespace zav {
namespace {

// Peers' texts must never make the parser read a file or reach the network, whatever their DTD
// names: every external entity and DTD is refused at the loader as well as by the options.
xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

// libxml2's global state is set up once, from whichever thread parses first.
void InitialiseLibxml2() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternalEntity);
    });
}

// Collects the parse's errors instead of printing them. Namespace errors are only "recoverable"
// to libxml2, but a text with an undeclared prefix is no document for us, so every error of
// that level or worse refuses the text.
struct ParseErrors {
    bool failed = false;
};

void RecordError(void* userData, xmlErrorPtr error) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(userData);
    if (ctxt == nullptr || ctxt->_private == nullptr || error == nullptr) {
        return;
    }
    if (error->level >= XML_ERR_ERROR) {
        static_cast<ParseErrors*>(ctxt->_private)->failed = true;
    }
}

// DTDs and external entities are never loaded (no DTDLOAD, DTDATTR, DTDVALID or NOENT), so
// entity references stay references in the tree and an external one is never read; the network
// is off; HUGE is left out so libxml2 keeps its limits on entity expansion; the declared encoding
// is ignored because the text is already decoded; reports go to RecordError alone.
constexpr int ParseOptions =
    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;

xmlNodePtr AsNode(void* node) {
    return static_cast<xmlNodePtr>(node);
}

bool IsNamed(xmlNodePtr node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr && node->name != nullptr &&
           std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

std::string TakeString(xmlChar* text) {
    std::string out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return out;
}

std::string QualifiedName(const xmlNs* ns, const xmlChar* name) {
    std::string out;
    if (ns != nullptr && ns->prefix != nullptr) {
        out = reinterpret_cast<const char*>(ns->prefix);
        out += ':';
    }
    out += reinterpret_cast<const char*>(name);
    return out;
}

} // namespace

std::string ZAVXmlElement::Name() const {
    const xmlNodePtr node = AsNode(node_);
    return QualifiedName(node->ns, node->name);
}

std::optional<std::string> ZAVXmlElement::Attribute(std::string_view name) const {
    for (xmlAttrPtr attr = AsNode(node_)->properties; attr != nullptr; attr = attr->next) {
        if (QualifiedName(attr->ns, attr->name) == name) {
            return TakeString(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attr)));
        }
    }
    return std::nullopt;
}

std::optional<ZAVXmlElement> ZAVXmlElement::FirstChild(std::string_view name) const {
    for (xmlNodePtr child = AsNode(node_)->children; child != nullptr; child = child->next) {
        if (IsNamed(child, name)) {
            return ZAVXmlElement(child);
        }
    }
    return std::nullopt;
}

std::vector<ZAVXmlElement> ZAVXmlElement::SelectElements(std::string_view path) const {
    std::vector<xmlNodePtr> current{AsNode(node_)};
    while (true) {
        const size_t slash = path.find('/');
        const std::string_view step = path.substr(0, slash);
        std::vector<xmlNodePtr> next;
        for (xmlNodePtr parent : current) {
            for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
                if (IsNamed(child, step)) {
                    next.push_back(child);
                }
            }
        }
        current = std::move(next);
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    std::vector<ZAVXmlElement> out;
    out.reserve(current.size());
    for (xmlNodePtr node : current) {
        out.push_back(ZAVXmlElement(node));
    }
    return out;
}

std::string ZAVXmlElement::Text() const {
    return TakeString(xmlNodeGetContent(AsNode(node_)));
}

ZAVXmlDocument::~ZAVXmlDocument() {
    xmlFreeDoc(static_cast<xmlDocPtr>(doc_));
}

std::unique_ptr<ZAVXmlDocument> ZAVXmlDocument::Parse(std::string_view text) {
    // libxml2 stops reading at a NUL after the root element; no NUL is ever part of a
    // well-formed document, so a text holding one is refused here.
    if (text.size() > static_cast<size_t>(INT_MAX) || text.find('\0') != std::string_view::npos) {
        return nullptr;
    }
    InitialiseLibxml2();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) {
        return nullptr;
    }
    ParseErrors errors;
    ctxt->_private = &errors;
    ctxt->sax->serror = RecordError;
    ctxt->sax->error = nullptr;
    ctxt->sax->warning = nullptr;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr,
                                      "UTF-8", ParseOptions);
    const bool accepted = doc != nullptr && ctxt->wellFormed && ctxt->nsWellFormed &&
                          !errors.failed && xmlDocGetRootElement(doc) != nullptr;
    xmlFreeParserCtxt(ctxt);
    if (!accepted) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return std::unique_ptr<ZAVXmlDocument>(new ZAVXmlDocument(doc));
}

std::optional<ZAVXmlElement> ZAVXmlDocument::Root() const {
    xmlNodePtr root = xmlDocGetRootElement(static_cast<xmlDocPtr>(doc_));
    if (root == nullptr) {
        return std::nullopt;
    }
    return ZAVXmlElement(root);
}

} // namespace zav
