#include "ZAVXml.h"

#include <libxml/parser.h>
#include <libxml/dict.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>

#include <algorithm>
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

ParseErrors* ErrorsOf(void* userData) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(userData);
    return ctxt != nullptr ? static_cast<ParseErrors*>(ctxt->_private) : nullptr;
}

void RecordError(void* userData, xmlErrorPtr error) {
    ParseErrors* errors = ErrorsOf(userData);
    if (errors != nullptr && error != nullptr && error->level >= XML_ERR_ERROR) {
        errors->failed = true;
    }
}

// A document type declaration is the one way a text makes the reader hand out more than the
// text holds. Entity references stay references in the tree and every read expands them afresh,
// so one short entity referenced many times costs its length times the references on each read,
// far past what libxml2's guard against nested entities counts; and a default namespace
// declared in an attribute list is copied into every element of that name while parsing. No
// peer needs either (every address record, command and sender description is plain elements
// and attributes), so a document that declares any entity, general or parameter, parsed or not,
// or any attribute list, is refused the moment the declaration is read, before what follows it
// costs anything. A DOCTYPE that declares neither stays a document.
void RefuseDeclaration(void* userData) {
    if (ParseErrors* errors = ErrorsOf(userData)) {
        errors->failed = true;
    }
    xmlStopParser(static_cast<xmlParserCtxtPtr>(userData));
}

void OnEntityDecl(void* userData, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    RefuseDeclaration(userData);
}

void OnUnparsedEntityDecl(void* userData, const xmlChar*, const xmlChar*, const xmlChar*,
                          const xmlChar*) {
    RefuseDeclaration(userData);
}

// The handler owns the enumeration of allowed values.
void OnAttributeDecl(void* userData, const xmlChar*, const xmlChar*, int, int, const xmlChar*,
                     xmlEnumerationPtr values) {
    xmlFreeEnumeration(values);
    RefuseDeclaration(userData);
}

// libxml2 checks the attributes of a start tag for duplicates pair by pair, so one start tag
// with fifty thousand attributes (half a megabyte of text) keeps the parsing thread busy for
// seconds. No text of ours gives an element more than a handful.
constexpr size_t MaxAttributesPerElement = 64;

// The attribute count of the start tag that has the most, found without parsing: outside
// comments, CDATA sections and processing instructions, every '<' that opens a tag is followed
// by its attributes, one '=' each outside quoted values. A DOCTYPE is scanned as if it were a
// tag, which can only count too many, never too few.
size_t MostAttributesOfOneTag(std::string_view text) {
    size_t most = 0;
    size_t at = 0;
    const auto skipPast = [&](std::string_view end) {
        const size_t found = text.find(end, at);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            at += 4;
            skipPast("-->");
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            at += 9;
            skipPast("]]>");
            continue;
        }
        if (rest.starts_with("<?")) {
            at += 2;
            skipPast("?>");
            continue;
        }
        size_t count = 0;
        char quote = 0;
        for (++at; at < text.size(); ++at) {
            const char c = text[at];
            if (quote != 0) {
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '=') {
                ++count;
            } else if (c == '>' || c == '<') {
                break;
            }
        }
        most = std::max(most, count);
    }
    return most;
}

// No external DTD is loaded and no default attribute taken from one (no DTDLOAD, DTDATTR or
// DTDVALID), and references are not replaced in the tree (no NOENT); the network is off; HUGE
// is left out so libxml2 keeps its limits on names, depth and text nodes; the declared encoding
// is ignored because the text is already decoded; reports go to RecordError alone. None of this
// bounds what a declaration makes the reader copy or expand: RefuseDeclaration does that.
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

// One parser context per thread, kept from text to text: making and freeing one cost about as
// much as parsing a short text. Each parse resets it, but its dictionary keeps every name it
// has seen, so a context whose dictionary has grown past a bound is freed and the next parse
// makes a new one; peers' made-up names cost a bounded amount of memory.
class ParserContext {
public:
    ParserContext() = default;
    ~ParserContext() { Free(); }
    ParserContext(const ParserContext&) = delete;
    ParserContext& operator=(const ParserContext&) = delete;

    /// The context, made when there is none; null without the memory for one.
    xmlParserCtxtPtr Get() {
        if (ctxt_ == nullptr) {
            ctxt_ = xmlNewParserCtxt();
        }
        return ctxt_;
    }

    /// After a parse: the document it built has its own reference to the dictionary.
    void Done() {
        if (ctxt_ != nullptr && ctxt_->dict != nullptr && xmlDictSize(ctxt_->dict) > NamesBound) {
            Free();
        }
    }

private:
    static constexpr int NamesBound = 4096;

    void Free() {
        if (ctxt_ != nullptr) {
            xmlFreeParserCtxt(ctxt_);
            ctxt_ = nullptr;
        }
    }

    xmlParserCtxtPtr ctxt_ = nullptr;
};

ParserContext& ThreadParserContext() {
    thread_local ParserContext context;
    return context;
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
    if (text.size() > static_cast<size_t>(INT_MAX) || text.find('\0') != std::string_view::npos ||
        MostAttributesOfOneTag(text) > MaxAttributesPerElement) {
        return nullptr;
    }
    InitialiseLibxml2();
    ParserContext& context = ThreadParserContext();
    xmlParserCtxtPtr ctxt = context.Get();
    if (ctxt == nullptr) {
        return nullptr;
    }
    ParseErrors errors;
    ctxt->_private = &errors;
    ctxt->sax->serror = RecordError;
    ctxt->sax->entityDecl = OnEntityDecl;
    ctxt->sax->unparsedEntityDecl = OnUnparsedEntityDecl;
    ctxt->sax->attributeDecl = OnAttributeDecl;
    ctxt->sax->error = nullptr;
    ctxt->sax->warning = nullptr;
    // No encoding is named: the text is UTF-8 already, and a named one would make libxml2 copy
    // it through a converter. Only a byte-order mark or a text that begins with NUL bytes could
    // make it read another encoding, and no text with a NUL gets here.
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr,
                                      nullptr, ParseOptions);
    const bool accepted = doc != nullptr && ctxt->wellFormed && ctxt->nsWellFormed &&
                          !errors.failed && xmlDocGetRootElement(doc) != nullptr;
    ctxt->_private = nullptr;
    context.Done();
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
