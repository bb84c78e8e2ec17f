// Path functions over TinyXML nodes.
#include "xml_path.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "dr_log.h"
#include "email.h"

namespace {
// Longest path accepted, in characters: 1023 still passes, while 1024 makes SelectSingleNode and
// GetSingleNodeText return null as if nothing matched.
constexpr size_t kMaxPath = 1023;

// "@attr=value" or "@attr" against the node itself.
bool attribute_step(TiXmlNode* node, const std::string& step) {
    // Documents and text nodes are not elements and have no attributes, so the step fails on them.
    TiXmlElement* e = node ? node->ToElement() : nullptr;
    if (!e) return false;
    size_t eq = step.find('=');
    // For "@id=7" eq is 3 and the name is the 2 characters from index 1, "id"; without '=' the
    // name runs to the end of the step.
    std::string name = step.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
    const char* v = e->Attribute(name.c_str());
    if (!v) return false;
    // Only the first '=' splits the step, so the value may hold more of them. It cannot hold '/',
    // because select() cuts the path there first.
    return eq == std::string::npos || step.compare(eq + 1, std::string::npos, v) == 0;
}

// Takes one step off the path and recurses with the rest. An attribute step tests the node already
// reached instead of going down: in "Folder/Placemark/@id=b" each Placemark is passed in as node
// until one has id b.
TiXmlNode* select(TiXmlNode* node, const std::string& path) {
    size_t slash = path.find('/');
    std::string step = path.substr(0, slash);
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (!step.empty() && step[0] == '@') return attribute_step(node, step) ? node : nullptr;
    // An empty step matches nothing, so "/a" and "a//b" give null; "a/" still works like "a",
    // because its rest is empty.
    if (step.empty()) return nullptr;
    if (rest.empty()) return node->FirstChildElement(step.c_str());
    // A child whose subtree lacks the rest is dropped and the next one of that name is tried, so
    // "a/b" is found even when only the second a has a b.
    for (TiXmlElement* c = node->FirstChildElement(step.c_str()); c; c = c->NextSiblingElement(step.c_str()))
        if (TiXmlNode* hit = select(c, rest)) return hit;
    return nullptr;
}

// Changes the first child only when it is a text; otherwise a new text goes after the existing
// children. Nested elements survive here, unlike in ModifyNodeTextByAttribute. The node owns the
// linked text.
void set_text(TiXmlNode* node, const char* text) {
    TiXmlNode* first = node->FirstChild();
    if (first && first->ToText()) {
        first->SetValue(text);  // a CDATA text keeps its flag
    } else {
        node->LinkEndChild(new TiXmlText(text));
    }
}
}  // namespace

TiXmlNode* SelectSingleNode(TiXmlNode* node, const char* path) {
    if (!node || !path || strlen(path) > kMaxPath) return nullptr;
    return select(node, path);
}

TiXmlElement* SelectSingleNodeByAttribute(TiXmlNode* node, const char* name, const char* value) {
    if (!node) return nullptr;
    if (TiXmlElement* e = node->ToElement()) {
        const char* v = e->Attribute(name);
        // A null value matches no element, so the search walks the whole subtree and returns null.
        if (v && value && strcmp(v, value) == 0) return e;
    }
    for (TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling())
        if (TiXmlElement* hit = SelectSingleNodeByAttribute(c, name, value)) return hit;
    return nullptr;
}

TiXmlElement* SelectSingleNodeById(TiXmlNode* node, const char* value) {
    return SelectSingleNodeByAttribute(node, "id", value);
}

TiXmlElement* SelectSingleNodeByName(TiXmlNode* node, const char* value) {
    return SelectSingleNodeByAttribute(node, "name", value);
}

TiXmlElement* ModifyNodeTextByAttribute(TiXmlNode* node, const char* name, const char* value, const char* format,
                                        va_list args) {
    TiXmlElement* e = SelectSingleNodeByAttribute(node, name, value);
    if (!e) return nullptr;
    // Clear deletes the children but keeps the attributes, so the element can be found by the same
    // id or name again. Pointers to its former children are invalid afterwards.
    e->Clear();
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    e->LinkEndChild(new TiXmlText(text));
    return e;
}

TiXmlElement* ModifyNodeTextById(TiXmlNode* node, const char* value, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // Variable arguments cannot be passed on as "...", hence the shared function takes a va_list;
    // va_end stays here, with the va_start.
    TiXmlElement* e = ModifyNodeTextByAttribute(node, "id", value, format, ap);
    va_end(ap);
    return e;
}

TiXmlElement* ModifyNodeTextByName(TiXmlNode* node, const char* value, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    TiXmlElement* e = ModifyNodeTextByAttribute(node, "name", value, format, ap);
    va_end(ap);
    return e;
}

TiXmlNode* ModifyNodeTextBySingleNode(TiXmlNode* node, const char* path, const char* format, ...) {
    TiXmlNode* found = SelectSingleNode(node, path);
    if (!found) {
        fprintf(stderr, "Can't found node %s\n", path);
        return nullptr;
    }
    char text[4096];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n <= 0) {
        fprintf(stderr, "Text very long limited 4096\n");
        return found;
    }
    set_text(found, text);
    return found;
}

TiXmlNode* ModifyNodeFixedTextBySingleNode(TiXmlNode* node, const char* path, const char* text) {
    TiXmlNode* found = SelectSingleNode(node, path);
    if (!found) {
        fprintf(stderr, "Can't found node %s\n", path);
        return nullptr;
    }
    if (!text) {
        LOG_E("name(%s) set value is null\n", path);
        // The node is still changed: a null text shows up in the document as the word "(null)".
        text = "(null)";
    }
    set_text(found, text);
    return found;
}

// Unlike SelectSingleNode this does not backtrack: each leading step takes the first child of that
// name. The returned pointer belongs to the tree and holds only until that node is changed or
// deleted.
const char* GetSingleNodeText(TiXmlElement* element, const char* path) {
    if (!element || !path || strlen(path) > kMaxPath) return nullptr;
    std::string p = path;
    TiXmlElement* cur = element;
    for (;;) {
        size_t slash = p.find('/');
        if (slash == std::string::npos) break;
        cur = cur->FirstChildElement(p.substr(0, slash).c_str());
        if (!cur) return nullptr;
        p = p.substr(slash + 1);
    }
    if (!p.empty() && p[0] == '@') {
        size_t eq = p.find('=');
        std::string name = p.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
        // The search starts at the element reached and goes on through its later siblings of the
        // same name. For "Placemark/@id=b" the first Placemark is tested, then the next, until the
        // id is b.
        for (TiXmlElement* e = cur; e; e = e->NextSiblingElement(cur->Value())) {
            const char* v = e->Attribute(name.c_str());
            if (!v) continue;
            // "@attr" returns the attribute's value, "@attr=value" the text of the element that
            // carries it.
            if (eq == std::string::npos) return v;
            if (p.compare(eq + 1, std::string::npos, v) == 0) return e->GetText();
        }
        return nullptr;
    }
    TiXmlElement* e = cur->FirstChildElement(p.c_str());
    return e ? e->GetText() : nullptr;
}

const char* GetSingleNodeTextById(TiXmlElement* element, const char* value) {
    TiXmlElement* e = SelectSingleNodeById(element, value);
    return e ? e->GetText() : nullptr;
}

int SetLocationNode(TiXmlElement* element, double first, double second) {
    if (!element) return -1;
    element->Clear();
    char text[64];
    snprintf(text, sizeof text, "%.6f,%.6f", first, second);
    element->LinkEndChild(new TiXmlText(text));
    char place[64], query[64];
    snprintf(place, sizeof place, "%.6f %.6f", first, second);
    // When the encoding fails the link is still written, with nothing after "loc:".
    if (!URLencode(place, query, sizeof query)) query[0] = 0;
    std::string href = std::string(KML_MAP_SERVICE) + "/maps?z=15&t=m&q=loc:" + query;
    element->SetAttribute("href", href.c_str());
    return 0;
}

std::string xml_document_text(const TiXmlDocument* doc) {
    TiXmlPrinter printer;
    printer.SetIndent("\t");
    printer.SetLineBreak("\r\n");
    doc->Accept(&printer);
    // The printer and its buffer end with this function, so the text is returned by value.
    return printer.Str();
}
