/*
 * Builds what an MCP server tells a client about its tools: a name, a description in Thai or
 * English through tr, and a JSON Schema of the input. The helpers work from the bottom up: obj and
 * strings make raw JSON, typed, text, choice and object_of make schema pieces, and entry wraps the
 * finished schema. The tool functions keep no state and build a fresh value on each call. Only
 * tasks takes a parameter, a level that adds fields and wording. Schemas hold the shape of the
 * input, while rules that depend on the action stand in the description, so the two change
 * together.
 */
#include "mcp/catalogue.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "frame/i18n.hpp"

namespace molvane::mcp::catalogue {

namespace {

using Members = std::initializer_list<std::pair<std::string_view, Json>>;

// The keys of every entry and schema keep the order written here: the order is part of the format.
Json obj(Members members) {
  // Starts from an explicit object so that an empty member list still gives an empty JSON object
  // and not a null.
  Json o = Json::object();
  // Elements of an initializer list are const, so each value is copied here even when the caller
  // moved it in. A key written twice keeps its first place and takes the later value.
  for (const auto& [key, value] : members) o[std::string(key)] = value;
  return o;
}

// Turns a list of words into a JSON array in the order given. It serves both the "enum" and the
// "required" lists, and an empty list gives an empty array.
Json strings(std::initializer_list<std::string_view> values) {
  Json a = Json::array();
  for (auto v : values) a.push_back(v);
  return a;
}

// The smallest schema piece: typed("boolean") gives {"type": "boolean"}. The type word goes in
// unchecked, so it has to be one that JSON Schema knows, such as string, integer, boolean, object
// or array.
Json typed(std::string_view type) { return obj({{"type", type}}); }
// Same as typed with a "description" after the type. The description is the place for what the
// schema itself does not express here, such as a default or a range.
Json described(std::string_view type, std::string description) {
  return obj({{"type", type}, {"description", std::move(description)}});
}
// Without an argument the "description" key is left out altogether rather than written empty. That
// suits fields whose name says enough or which the tool's own description explains.
Json text() { return typed("string"); }
// The argument is always a description, never a value or a default: text("T3") describes a string
// field by showing what an id looks like.
Json text(std::string description) { return described("string", std::move(description)); }
// A string limited to the listed words, in the order listed. It has no room for a description, so
// fields that need both an enum and a description are written out with obj instead.
Json choice(std::initializer_list<std::string_view> values) {
  return obj({{"type", "string"}, {"enum", strings(values)}});
}
// An array whose elements all follow one schema, with no length limit and no description. Arrays
// that need "maxItems", "minItems" or a description are built with obj directly.
Json list_of(Json items) { return obj({{"type", "array"}, {"items", std::move(items)}}); }

// An object schema: "type", "properties", then "required" when something is.
Json object_of(Json properties, std::initializer_list<std::string_view> required = {}) {
  // The properties are moved in, so a caller that wants to add fields afterwards has to reach them
  // through the returned object, as tasks does for the entries of its batch.
  Json o = obj({{"type", "object"}, {"properties", std::move(properties)}});
  // With nothing required the key is absent, not an empty array. Names listed here are not
  // compared with the properties, so renaming a property means renaming it in the required list by
  // hand as well.
  if (required.size() > 0) o["required"] = strings(required);
  return o;
}

// A tool without input still needs an object schema, so this gives {"type": "object",
// "properties": {}}. Passing Json::object() is what makes "properties" an empty object.
Json no_arguments() { return object_of(Json::object()); }

// The three keys are those of a tool in an MCP tool listing, and "inputSchema" is spelt the way
// the protocol spells it. The name is what a client calls the tool by, so changing it changes the
// interface and not just a label.
Json entry(std::string_view name, std::string description, Json input_schema) {
  return obj({{"name", name}, {"description", std::move(description)}, {"inputSchema", std::move(input_schema)}});
}

// The allowed values for a member's provider in manage_team and for an attempt's "ai" in tasks.
// Both tools also spell the four names out in their Thai and English descriptions, so a new
// provider has to be added there too.
const std::initializer_list<std::string_view> providers = {"claude", "codex", "gemini", "opencode"};
// Only the member settings in manage_team are held to this list. The effort fields in tasks are
// free text, so a change here does not reach them.
const std::initializer_list<std::string_view> efforts = {"", "low", "medium", "high", "xhigh", "max"};
// Shared by check_in_browser, browser and look_at_screen. The size used when none is given is not
// part of the list: check_in_browser says desktop and look_at_screen says phone, each in its own
// description.
const std::initializer_list<std::string_view> screen_sizes = {"phone", "tablet", "desktop"};

// A function rather than a constant, so that tr runs each time a schema is built. A
// namespace-level string would keep whichever wording was chosen when the program started.
std::string member_who_does_it() { return tr("ชื่อสมาชิกที่ทำงานนี้", "The name of the member who does it"); }

}  // namespace

// ---- messaging, team, preview, goal and question tools -----------------------------------------

Json message_teammate() {
  // "to" is a single string, with several names separated by commas, so the schema cannot check
  // the names; "boss" and "all" stand beside them as special words. "news" is optional, and a
  // message without it is not marked as something that can wait. In these raw strings a closing
  // parenthesis followed directly by a double quote ends the literal, so the wording must avoid
  // that pair.
  return entry(
      "message_teammate",
      tr(R"(ส่งข้อความถึงเพื่อนร่วมทีม (agent อีกตัว) ใน Molvane to = ชื่อสมาชิก (หลายชื่อคั่นด้วย ,), "boss" หรือ "all" ผู้รับจะได้ข้อความในรอบทำงานถัดไปของเขา)",
         R"(Send a message to a teammate (another agent) in Molvane. to = a member's name (separate several names with ,), "boss" or "all". The recipient gets the message on their next turn.)"),
      object_of(
          obj({{"to", text(tr("ชื่อผู้รับ, boss หรือ all", "The recipient's name, boss or all"))},
               {"text", text(tr("ข้อความ", "The message"))},
               {"news",
                described("boolean", tr("true = ผู้อ่านยังไม่ต้องทำอะไรตอนนี้ (รับทราบ, เสร็จแล้ว, ผลลัพธ์): จะไม่ปลุกเขา "
                                        "แต่จะถูกอ่านพร้อมงานถัดไปของเขา (ไม่เกิน 10 นาที)",
                                        "true = nothing for the reader to do now (received, done, a result): it does "
                                        "not wake them but is read with their next work (10 minutes at most)"))}}),
          {"to", "text"}));
}

// The schema offers no filter: the description promises every member with their role and state.
// The names it returns are what message_teammate, merge_work and the task fields expect.
Json list_team() {
  return entry("list_team",
               tr("แสดงรายชื่อสมาชิกในทีม บทบาท และสถานะว่าแต่ละคนว่างหรือกำลังทำงาน",
                  "List the team's members, their roles, and whether each one is idle or working"),
               no_arguments());
}

// The command is deliberately not an argument: the description says it is the one set through
// set_preview, and that is what the owner is asked to approve. The description names that tool in
// both languages, so renaming set_preview means editing this text as well.
Json run_preview() {
  return entry(
      "run_preview",
      tr("รันคำสั่งรันของโปรเจกต์ (ตั้งด้วย set_preview) บนเครื่องของเจ้าของ นอก sandbox ของคุณ "
         "แล้วส่งผลลัพธ์ช่วงแรกกลับมา ใช้เมื่อคุณต้องให้เซิร์ฟเวอร์หรือโปรเจกต์ทำงานอยู่เพื่อทดสอบ แทนการขอให้เจ้าของกด Run "
         "เจ้าของจะถูกขอให้อนุมัติคำสั่งนั้นในครั้งแรก",
         "Run the project's run command (set with set_preview) on the owner's machine, outside your sandbox, and "
         "return its first output. Use it when you need the server or project running to test, instead of asking the "
         "owner to press Run. The owner is asked to approve that command the first time."),
      no_arguments());
}

// The reading counterpart of run_preview, for the output that comes after the first part which
// run_preview returns. There is no field for how much to read, so the amount is not the caller's
// choice.
Json preview_log() {
  return entry("preview_log",
               tr("อ่านผลลัพธ์ล่าสุดของคำสั่งรันของโปรเจกต์ (คอนโซล Preview) และดูว่ายังทำงานอยู่หรือไม่ "
                  "ใช้แทนการขอให้เจ้าของวาง log ให้",
                  "Read the latest output of the project's run command (the Preview console) and whether it is "
                  "still running. Use it instead of asking the owner to paste logs."),
               no_arguments());
}

// Takes no process or command name, because the preview tools all speak of one run command per
// project.
Json stop_preview() {
  return entry("stop_preview", tr("หยุดคำสั่งรันของโปรเจกต์", "Stop the project's run command"), no_arguments());
}

// The schema cannot say that a field matters only for one status, so the fields for the owner's
// choices carry "(blocked)" at the start of their description. Everything else about when to use
// which status is in the tool's description.
Json goal_report() {
  // Written with obj because list_of has no place for "maxItems" or a description. The description
  // asks for 2-4 choices, but only the upper limit is in the schema: a report with status "done"
  // has no choices to give, and the field can then be left out.
  Json options = obj({{"type", "array"},
                      {"maxItems", 4},
                      {"description", tr("(blocked) ตัวเลือกของเจ้าของ โดยข้อที่แนะนำอยู่ก่อน",
                                         "(blocked) The owner's choices, the recommended one first")},
                      {"items", object_of(obj({{"label", text()}, {"description", text()}}), {"label"})}});
  // Only "url" is required, so a link without a label is a complete entry. The https form is asked
  // for in the description and is not a pattern in the schema.
  Json links = obj({{"type", "array"},
                    {"maxItems", 6},
                    {"description", tr("ที่อยู่ที่เจ้าของเปิดดูได้ หรือส่งให้คนอื่นลองใช้ (เว็บทดสอบ หน้าที่ขึ้นแล้ว) ในรูปแบบ https://",
                                       "Addresses the owner can open, or send someone to try (a test site, a page "
                                       "that is up), as https://")},
                    {"items", object_of(obj({{"label", text()}, {"url", text()}}), {"url"})}});
  // "note" is required for both statuses because it carries the main content either way: what was
  // delivered for "done", the question for "blocked". The two arrays are moved in here and are
  // empty shells afterwards, so changes to them belong above this line.
  return entry(
      "goal_report",
      tr(R"((เฉพาะ boss) รายงานเป้าหมายของโปรเจกต์ต่อเจ้าของ: status "done" เมื่อครบตามนิยามของงานเสร็จ หรือ "blocked" เมื่อมีแต่เจ้าของที่ตัดสินใจหรือทำขั้นถัดไปได้: ใส่คำถามที่ชัดเจนหนึ่งข้อใน note และตัวเลือก 2-4 ข้อใน options โดยข้อแรกคือข้อที่คุณแนะนำ (label ลงท้ายด้วย (Recommended) และบอกเหตุผลใน description) คำถามจะเปิดเป็นหน้าต่างให้เจ้าของตอบทันที คุณไม่ต้องรอ: ใส่งานที่ไม่ต้องรอคำตอบไว้บนบอร์ด แล้วคำตอบจะมาเป็นข้อความจากเจ้าของ)",
         R"((boss only) Report on the project's goal to the owner: status "done" when the definition of done is met, or "blocked" when only the owner can decide or do the next thing: put one clear question in note and 2-4 choices in options, the first being the one you recommend (its label ending in (Recommended), with why in its description). The question opens as a window the owner answers at once; you do not wait for it: put the work that does not wait for the answer on the board, and the answer comes as the owner's message.)"),
      object_of(
          obj({{"status", choice({"done", "blocked"})},
               {"note", text(tr("สิ่งที่ส่งมอบแล้ว หรือคำถามถึงเจ้าของ", "What was delivered, or the question for the owner"))},
               {"options", std::move(options)},
               {"links", std::move(links)}}),
          {"status", "note"}));
}

// Six different actions share this one tool, which is why the pieces are built separately before
// being put together.
Json manage_team() {
  // One member of a new project. Name and role are enough, so {"name": "qa", "role": "Test each
  // change"} fits. Provider and effort are held to fixed lists, while the model stays free text
  // because its names are not kept here.
  Json member_item = object_of(obj({{"name", text()},
                                    {"role", text()},
                                    {"provider", choice(providers)},
                                    {"model", text()},
                                    {"effort", choice(efforts)}}),
                               {"name", "role"});
  // This array is for new_project alone. It has no minimum length, since leaving it empty has a
  // meaning of its own: the new project gets a copy of the present team.
  Json members = obj({{"type", "array"},
                      {"description", tr("สมาชิกของโปรเจกต์ใหม่; ว่าง = สำเนาของทีมนี้",
                                         "The new project's members; empty = a copy of this team")},
                      {"items", std::move(member_item)}});
  // One flat set of fields serves all the actions, and the description below says which action
  // reads which. "member" and "name" are easily confused: to rename qa to qa2, an update_member
  // call has member "qa" and name "qa2", while add_member uses "name" alone. "project" and
  // "folder" are likewise shared by new_project and move_project.
  Json properties = obj({
      {"action",
       choice({"add_member", "update_member", "remove_member", "update_project", "new_project", "move_project"})},
      {"member", text(tr("สมาชิกที่จะแก้ไขหรือลบ ระบุด้วยชื่อ", "The member to update or remove, by name"))},
      {"name", text(tr("ชื่อสมาชิก (คำเดียว เช่น qa2)", "The member's name (one word, e.g. qa2)"))},
      {"role", text(tr("บทบาทของสมาชิกและวิธีทำงาน เขียนเป็นคำสั่งถึงสมาชิกคนนั้น",
                       "The member's role and how they work, written as instructions to that member"))},
      {"provider", choice(providers)},
      {"model", text(tr("ชื่อโมเดล; ว่าง = ค่าเริ่มต้นของบัญชี", "Model name; empty = the account's default"))},
      {"effort", choice(efforts)},
      {"brief", text(tr("brief ของโปรเจกต์ฉบับเต็ม แทนที่ฉบับปัจจุบัน", "The full project brief, replacing the current one"))},
      {"rules", text(tr("กฎของทีมฉบับเต็ม แทนที่ชุดปัจจุบัน", "The full team rules, replacing the current ones"))},
      {"work_until_done", typed("boolean")},
      {"max_rounds", typed("integer")},
      {"project", text(tr("ชื่อโปรเจกต์ (new_project, move_project)", "The project's name (new_project, move_project)"))},
      {"folder", text(tr("โฟลเดอร์ของโปรเจกต์ เป็น path เต็มหรือ ~/… (new_project, move_project); แอปจะสร้างให้ถ้ายังไม่มี",
                         "The project's folder, a full path or ~/… (new_project, move_project); the app creates it "
                         "when it is not there"))},
      {"members", std::move(members)},
      {"boss",
       text(tr("สมาชิกคนไหนนำโปรเจกต์ใหม่ (ว่าง = คนแรก)", "Which member leads the new project (empty = the first)"))},
      {"first_task", text(tr("งานแรก ส่งถึง boss ของโปรเจกต์ใหม่ทันทีที่สร้างเสร็จ",
                             "The first task, sent to the new project's boss as soon as it is made"))},
      {"reason", text(tr("เหตุผลสั้น ๆ ให้เจ้าของอ่านตอนอนุมัติ", "A short reason for the owner to read when approving"))},
  });
  // Only "action" can be required, because no other field is used by all six actions; a missing
  // field for a given action therefore passes the schema. The long description repeats the action
  // names, field names and provider names in both languages, and each has to follow a change to
  // the properties above. The order of evaluation is safe to rely on only because properties is
  // moved once, here.
  return entry(
      "manage_team",
      tr("(เฉพาะ boss) เปลี่ยนทีมหรือการตั้งค่าโปรเจกต์เมื่อเจ้าของขอ แทนการบอกเจ้าของว่าต้องกดตรงไหน action: add_member "
         "(name, role, provider = claude|codex|gemini|opencode, model และ effort ใส่หรือไม่ก็ได้) · update_member (member "
         "= ชื่อปัจจุบัน แล้วใส่เฉพาะสิ่งที่เปลี่ยน: name, role, provider, model, effort) · remove_member (member) · "
         "update_project (brief, rules, work_until_done = true|false, max_rounds) · new_project "
         "(โปรเจกต์ใหม่แยกจากโปรเจกต์นี้: "
         "project = ชื่อ, folder = path เต็มหรือ ~/…, ว่าง = ~/Molvane/<name>, members = [{name, role, provider, model, "
         "effort}], ว่าง = สำเนาของทีมนี้, boss = ชื่อหนึ่งในสมาชิก, brief, rules, first_task = งานแรกสำหรับ boss "
         "ของโปรเจกต์ใหม่) · move_project (โปรเจกต์นี้ย้ายไปทำงานในโฟลเดอร์อื่น: folder และ project = ชื่อใหม่ถ้าเปลี่ยน) "
         "เจ้าของจะเห็นการเปลี่ยนแปลงและอนุมัติก่อน ระดับสิทธิ์ MCP server และบัญชี AI เปลี่ยนไม่ได้",
         "(boss only) Change the team or the project's settings when the owner asks, instead of telling the owner "
         "where to click. action: add_member (name, role, provider = claude|codex|gemini|opencode, optional model and "
         "effort) · update_member (member = current name, then only what changes: name, role, provider, model, "
         "effort) · remove_member (member) · update_project (brief, rules, work_until_done = true|false, max_rounds) "
         "· new_project (a new project apart from this one: project = its name, folder = a full path or ~/…, empty = "
         "~/Molvane/<name>, members = [{name, role, provider, model, effort}], empty = a copy of this team, boss = one "
         "of the members' names, brief, rules, first_task = the first task for the new project's boss) · "
         "move_project (this project works in another folder instead: folder, and project = a new name if it "
         "changes). The owner sees the change and approves it first. Permission levels, MCP servers and AI accounts "
         "cannot be changed."),
      object_of(std::move(properties), {"action"}));
}

// "ids" is an array even for the special word, so everything is chosen with ["all"] and not with
// the bare string. It is optional in the schema because the list action has no use for it; send
// and discard learn from the description that they need it. The codes come from an earlier list
// call, so list has to come first unless all are meant.
Json held_messages() {
  return entry(
      "held_messages",
      tr(R"((เฉพาะ boss และเฉพาะตอนที่เปิดทำงานจนเสร็จอยู่) ข้อความระหว่างสมาชิกที่ถูกกักไว้เพราะงานถูกส่งต่อกันเกินจำนวนครั้งที่โปรเจกต์อนุญาต และยังไม่ได้ส่งถึงผู้รับ action: list (ดูข้อความพร้อมรหัส) · send (ส่งข้อความที่ยังจำเป็น) · discard (ทิ้งข้อความที่ล้าสมัย ทำไปแล้ว หรือซ้ำ) ids = รหัสจากรายการ หรือ "all")",
         R"((boss only, and only while work-until-done is on) Messages between members that were held because work was passed along more times than the project allows; they have not been delivered. action: list (see them with their codes) · send (deliver what is still needed) · discard (drop what is outdated, already done or a duplicate). ids = codes from the list, or "all".)"),
      object_of(obj({{"action", choice({"list", "send", "discard"})},
                     {"ids", obj({{"type", "array"},
                                  {"items", text()},
                                  {"description", tr(R"(รหัสของข้อความจากรายการ หรือ ["all"])",
                                                     R"(Codes of the messages from the list, or ["all"])")}})}}),
                {"action"}));
}

// The schema is nested three deep: a call holds questions, and each question holds options. It is
// built from the inside out so that each level can be moved into the next one without being needed
// again.
Json ask_owner() {
  // "label" alone is required. The description is where the consequence of a choice goes, and the
  // tool's text also asks for the reason behind the recommended option there.
  Json option = object_of(
      obj({{"label", text()}, {"description", text(tr("เลือกข้อนี้แล้วจะเกิดอะไรขึ้น", "What choosing this leads to"))}}),
      {"label"});
  // Only the question text is required, so an open question without options fits and the owner
  // types the answer. The limit of 12 characters for "header" is only wording. The options have a
  // hard limit of 8, wider than the 2-4 the tool's text advises, so a question with five options
  // still fits the schema.
  Json question =
      object_of(obj({{"question", text(tr("คำถามฉบับเต็ม ที่คนซึ่งไม่ได้เห็นบทสนทนาอ่านแล้วเข้าใจ",
                                          "The full question, clear to someone who has not seen the conversation"))},
                     {"header", text(tr("ป้ายสั้น ๆ ไม่เกิน 12 ตัวอักษร", "A short label, at most 12 characters"))},
                     {"options", obj({{"type", "array"}, {"maxItems", 8}, {"items", std::move(option)}})},
                     {"multiSelect", described("boolean", tr("เลือกได้หลายข้อ", "Several options may be chosen"))}}),
                {"question"});
  // Here both ends of the advised range are in the schema: "minItems" 1 and "maxItems" 6 match the
  // "1-6 questions" of the text, so a change to one number needs the same change to the other and
  // in both languages. An empty list does not fit, as the turn would wait for an answer to
  // nothing.
  return entry(
      "ask_owner",
      tr(R"(ถามเจ้าของ (คนที่กำกับงาน) แล้วรอคำตอบ ใช้เมื่อคุณทำต่อไม่ได้จนกว่าเจ้าของจะตัดสินใจบางอย่างหรือให้ข้อมูลที่มีแต่เขารู้: การเลือกระหว่างแนวทาง การอนุญาตให้ทำสิ่งที่ย้อนกลับไม่ได้ ข้อเท็จจริงที่ขาดไป อย่าใช้กับสิ่งที่คุณตัดสินใจเองได้หรือถามเพื่อนร่วมทีมได้ ถามครั้งละ 1-6 ข้อ และให้ตัวเลือก 2-4 ข้อต่อคำถามเมื่อทำได้ โดยข้อแรกคือข้อที่คุณแนะนำ (label ลงท้ายด้วย (Recommended) และบอกเหตุผลใน description) (เจ้าของพิมพ์คำตอบเองได้เสมอ จึงไม่ต้องเพิ่มตัวเลือก "อื่น ๆ") คำถามจะขึ้นเป็นการ์ดให้เจ้าของเห็นทันที และรอบนี้จะรอจนกว่าจะได้คำตอบ)",
         R"(Ask the owner (the person directing the work) and wait for the answer. Use it when you cannot go on until the owner decides something or gives information only they have: a choice between approaches, a go-ahead for something that cannot be undone, a missing fact. Do not use it for what you can decide yourself or ask a teammate. Ask 1-6 questions at a time, and give each 2-4 options when you can, the first being the one you recommend (its label ending in (Recommended), with why in its description) (the owner can always type their own answer, so do not add an "other" option). The questions appear to the owner as a card at once, and this turn waits until they are answered.)"),
      object_of(obj({{"questions",
                      obj({{"type", "array"}, {"minItems", 1}, {"maxItems", 6}, {"items", std::move(question)}})}}),
                {"questions"}));
}

// ---- board, models, checks, knowledge, merge, plan and browser tools ---------------------------

Json tasks(std::uint32_t level) {
  // The level decides which fields and sentences the entry has. At level 10 it is the plain board,
  // at 11 to 14 it gains the model fields, and from 15 it has the model fields and the several
  // attempts.
  const bool models_too = level >= 11;
  // The thresholds build on each other: whatever reaches 15 has also passed 11, so this part can
  // count on the model fields being there and on coming after them.
  const bool several_ways = level >= 15;

  // Held in a variable because the same schema goes into two places further down, the task's own
  // fields and the entries of a batch. It is built at every level and simply not used below 11.
  Json model = text(tr("(boss) โมเดลสำหรับ task นี้ เลือกจากที่ crew → models แสดง · ว่าง = โมเดลของสมาชิกเอง",
                       "(boss) the model for this task, one crew → models lists · empty = the member's own"));
  // Free text, unlike the effort in manage_team, which is limited to a list. A word outside that
  // list therefore passes this schema.
  Json effort = text(tr("(boss) effort สำหรับ task นี้ · ว่าง = ของสมาชิกเอง",
                        "(boss) the effort for this task · empty = the member's own"));
  // Meant for the owner rather than for the program, which is why the description asks for a few
  // words. Like the model and effort, it is marked "(boss)" in the text, since the schema is the
  // same for every member.
  Json why_model =
      text(tr("(boss) ทำไมใช้โมเดลนี้ สั้น ๆ ให้เจ้าของอ่าน", "(boss) why this model, in a few words for the owner"));
  // Up to three attempts at one task. Within an attempt no field is required, so even an empty
  // object fits, with the member then being the assignee. The lower bound of two is only in the
  // wording. The provider field is called "ai" here but "provider" in manage_team, although both
  // use the same list.
  Json best =
      obj({{"type", "array"},
           {"maxItems", 3},
           {"description",
            tr("(boss) ให้ 2–3 ความพยายามลอง task นี้คู่กัน แต่ละอันใน workspace ของตัวเอง: {member, ai = "
               "claude|codex|gemini|opencode, model, effort} (member ว่าง = ผู้รับผิดชอบ) ใช้เฉพาะงานยากหรือสำคัญ "
               "เพราะใช้ token หลายเท่า",
               "(boss) have 2–3 attempts try this task side by side, each in its own workspace: {member, ai = "
               "claude|codex|gemini|opencode, model, effort} (member empty = the assignee). Only for hard or important "
               "work: it costs several times the tokens")},
           {"items",
            object_of(obj({{"member", text()}, {"ai", choice(providers)}, {"model", text()}, {"effort", text()}}))}});

  // One entry of the "tasks" batch. It has no id or status, because it describes a task that is
  // not on the board yet. Entries point at each other by position: in [{"title": "API"}, {"title":
  // "UI", "waits_on": ["#1"]}] the second waits for the first.
  Json item = object_of(obj({{"title", text()},
                             {"detail", text()},
                             {"assignee", text()},
                             {"can_take", list_of(text())},
                             {"waits_on", list_of(text())}}),
                        {"title"});
  // The fields present at every level, shared by all the actions: "mine" is for list, "id" names
  // the task for update and remove, and "tasks" adds several at once. "id" has a sample as its
  // whole description. The batch entry is moved in at the end, so from here on its fields can be
  // reached only through properties, and the lambda below does just that.
  Json properties = obj({
      {"action", choice({"list", "add", "update", "remove"})},
      {"mine", typed("boolean")},
      {"id", text("T3")},
      {"title", text()},
      {"detail", text(tr("ต้องทำอะไร และแค่ไหนถือว่าเสร็จ", "What to do, and what counts as done"))},
      {"assignee", text()},
      {"proof", obj({{"type", "array"},
                     {"items", text()},
                     {"description",
                      tr("(เมื่อ update เป็น review หรือ done) หลักฐานของงาน: path ของไฟล์ในโปรเจกต์ (ภาพหน้าจอ log การทดสอบ "
                         "รายงาน) หรือลิงก์ https เช่นเว็บทดสอบ เจ้าของจะเห็นบนบอร์ดโดยไม่ต้องหา ไม่เกิน 10 รายการ",
                         "(update to review or done) Proof of the work: paths of files in the project (screenshots, "
                         "test logs, reports) or https links such as a test site; the owner sees them on the board "
                         "without looking for them. At most 10")}})},
      {"can_take",
       obj({{"type", "array"},
            {"items", text()},
            {"description",
             tr(R"((boss) งานเปิด: ไม่มีผู้รับผิดชอบ แต่ระบุว่าใครรับได้ (ชื่อสมาชิก หรือ "anyone"): คนแรกในนั้นที่ว่างจะได้งานทันที)",
                R"((boss) Open work: no assignee, but who may take it (members' names, or "anyone"): the first of them free gets it at once)")}})},
      {"waits_on", list_of(text())},
      {"status", choice({"todo", "doing", "review", "done", "blocked"})},
      {"note", text()},
      {"tasks", list_of(std::move(item))},
  });

  // Not const, because the higher levels append their sentences to it. The text for the lowest
  // level therefore has to make sense alone and must not mention models or attempts. It is also
  // where the "#1" form for earlier tasks of the same request is explained, as "waits_on" has no
  // description of its own.
  std::string description = tr(
      R"(บอร์ดงานของโปรเจกต์: งานทั้งหมดในรูปของ task แต่ละอันมีสมาชิก สถานะ และ task ที่ต้องรอ action list = อ่านบอร์ด (mine: true = เฉพาะ task ของคุณ) · add = เพิ่ม task (title, detail, assignee = ชื่อสมาชิก, waits_on = ["T2"]) หรือหลายอันพร้อมกันใน tasks: [...] ซึ่งอันหลังรออันก่อนในคำขอเดียวกันได้ด้วย "#1" · update = เปลี่ยน status ของ task (todo, doing, review, done, blocked) และ note (id = "T3") · remove (เฉพาะ boss) แอปจะส่ง task ให้สมาชิกเองทันทีที่เริ่มได้ (เมื่อมอบหมายแล้ว หรือเมื่อสิ่งที่รออยู่เสร็จหมด): ไม่ต้องส่งข้อความแยก boss แบ่งงานและมอบหมาย สมาชิกขยับ task ของตัวเอง: doing เมื่อเริ่ม review หรือ done เมื่อเสร็จ blocked พร้อม note เมื่อติด ถ้าโปรเจกต์มีคำสั่งตรวจ task จะเป็น review หรือ done ได้ก็ต่อเมื่อผ่านการตรวจ)",
      R"(The project's task board: all the work as tasks, each with a member, a state and the tasks it waits on. action list = read the board (mine: true = only your tasks) · add = add a task (title, detail, assignee = a member's name, waits_on = ["T2"]), or several at once in tasks: [...], where a later one may wait on an earlier one of the same request as "#1" · update = change a task's status (todo, doing, review, done, blocked) and note (id = "T3") · remove (boss only). The app sends a task to its member by itself the moment it can start (when it is assigned, or when what it waits on is all done): no separate message is needed. The boss breaks the work down and assigns it; a member moves its own tasks along: doing when it starts, review or done when finished, blocked with a note when stuck. If the project has a check command, a task only becomes review or done once the checks pass.)");

  // Fields of higher levels go to the end of their objects; a replaced field keeps its place.
  // Looked up anew each time: adding a key may move the others.
  auto item_properties = [&]() -> Json& { return properties["tasks"]["items"]["properties"]; };
  // Adds to the single-task fields first and then to the batch entry, so that a task can be given
  // a model whichever way it is added.
  if (models_too) {
    // These are new keys, so they land after "tasks", the last of the basic fields. The values are
    // copied and not moved because the batch entry needs them again below.
    properties["model"] = model;
    properties["effort"] = effort;
    properties["why_model"] = why_model;
    // Only among the top-level fields and not in a batch entry: it belongs to an update that
    // blocks an existing task, and a batch holds new ones.
    properties["need"] =
        text(tr("เมื่อ blocked: ต้องมีอะไรถึงจะทำต่อได้ เป็นคำธรรมดาหนึ่งหรือสองประโยคในภาษาของเจ้าของ "
                "(ไม่มี hash, id หรือชื่อภายใน)",
                "When blocked: what would let it go on, in plain words, one or two sentences in the "
                "owner's language (no hashes, ids or internal names)"));
    // The batch entry gets the same three fields in the same order, after its "waits_on". Calling
    // the lambda for each assignment avoids holding a reference into an object that is still
    // growing.
    item_properties()["model"] = model;
    // Must stay the same as the top-level field, since the description explains both only once.
    item_properties()["effort"] = effort;
    // The last of the fields that both forms share at this level; "need" has no counterpart here.
    item_properties()["why_model"] = why_model;
    // Opens with the separator dot because it continues the previous sentence list directly. The
    // same goes for the Thai text, so both stay readable when joined.
    description += tr(
        " · boss เลือกโมเดลและ effort ให้แต่ละ task ได้ (model, effort, why_model) แล้ว task นั้นจะรันด้วยโมเดลนั้น · "
        "title, note และ need คือสิ่งที่เจ้าของอ่านใน Alerts และบนบอร์ด: เขียนให้สั้น เข้าใจง่าย และเป็นภาษาของเจ้าของ "
        "(ไม่มี hash, id หรือชื่อภายใน) รายละเอียดทางเทคนิคให้ไว้ในแชต",
        " · The boss can choose a model and effort for each task (model, effort, why_model); the task then runs on "
        "it · title, note and need are what the owner reads in Alerts and on the board: keep them short, plain and in "
        "the owner's language (no hashes, ids or internal names); technical detail belongs in the chat");
  }
  // Runs after the model fields are in, which fixes the order. At level 15 a batch entry reads
  // title, detail, assignee, can_take, waits_on, model, effort, why_model, best; at level 14 it
  // ends with why_model.
  if (several_ways) {
    // Copied here as well, because the batch entry takes the same schema on the next line.
    properties["best"] = best;
    // Lets one request add several tasks, each with attempts of its own.
    item_properties()["best"] = best;
    // Used by the pick action together with "id". An attempt is chosen by its name, not by its
    // position in "best".
    properties["attempt"] = text(tr("(pick) ชื่อของความพยายามที่คุณเลือก", "(pick) the name of the attempt you choose"));
    // Separate from "why_model": that one explains a choice made before the work, this one
    // explains which finished attempt won.
    properties["why"] = text(tr("(pick) เหตุผลสั้น ๆ ให้เจ้าของอ่าน", "(pick) a short reason for the owner"));
    // Replaces the enum set above, and since the key already exists it stays first in the object.
    // The whole list is written again, so an action added to the basic enum has to be added here
    // too or it disappears from level 15 on.
    properties["action"] = choice({"list", "add", "update", "remove", "pick"});
    // Explains pick, which only exists from this level, so the text and the wider enum have to be
    // added under the same condition. Otherwise a lower level would read about an action its
    // schema refuses.
    description += tr(
        " · ลองหลายทาง (best): แต่ละความพยายามทำงานใน workspace ของตัวเอง การตรวจของโปรเจกต์จะตัดอันที่ไม่ผ่านออก "
        "แล้ว boss เปรียบเทียบที่เหลือและเลือกด้วย action pick (id, attempt, why) อันที่เลือกจะถูก merge เข้า branch หลัก",
        " · Several ways (best): each attempt works in a workspace of its own, the project's checks drop the ones "
        "that fail, and the boss compares the rest and chooses with action pick (id, attempt, why); the chosen one is "
        "merged into the main branch");
  }
  // Last on purpose: both values are moved away here, so every addition by level has to come
  // before it. Only "action" is required, because list needs nothing more and the other actions
  // need different fields.
  return entry("tasks", std::move(description), object_of(std::move(properties), {"action"}));
}

// Takes no input and reports on all members and accounts at once. It is the companion of the model
// fields in tasks: those are free text, and this is where a boss finds values that can be used in
// them.
Json models() {
  return entry("models",
               tr("โมเดลที่สมาชิกแต่ละคนใช้ได้ (tier, effort) โควตาที่เหลือของแต่ละบัญชี AI การใช้งานวันนี้ "
                  "และผลของ task ที่ผ่านมา: ใช้โมเดลไหน กี่รอบและกี่ token ตรวจไม่ผ่านกี่ครั้ง อ่านก่อนเลือกโมเดลให้ task บนบอร์ด",
                  "The models each member can run (tier, efforts), what is left of each AI account's quota, today's "
                  "use, and how tasks went: which model, how many turns and tokens, how many failed checks. Read it "
                  "before choosing models for tasks on the board."),
               no_arguments());
}

// No argument names a member or a command: the text says the owner's command runs on the caller's
// own work. The description in tasks ties in with it, as a task in a project with a check command
// becomes review or done only once the checks pass.
Json run_checks() {
  return entry("run_checks",
               tr("รันคำสั่งตรวจของโปรเจกต์ (เทสต์ lint หรือ build ที่เจ้าของตั้งไว้) กับงานของคุณบนเครื่องของเจ้าของ "
                  "แล้วได้ผลผ่าน/ไม่ผ่านพร้อมท้าย log กลับมา ใช้ก่อนส่งมอบงาน",
                  "Run the project's check command (the tests, lint or build the owner set) on your work, on the "
                  "owner's machine, and get back passed/failed with the end of the log. Use it before handing work "
                  "over."),
               no_arguments());
}

// The full form, with three kinds of entry, the get and update actions, and a scope. Every field
// but the action is optional in the schema; the description says which belong together, for
// example id for get, or kind, title, text and why for propose. A skill's title names the kind of
// task, which is why that field alone has a worded description.
Json knowledge() {
  return entry(
      "knowledge",
      tr(R"(ความรู้ของโปรเจกต์ ซึ่งอยู่ในคำสั่งประจำของสมาชิกทุกคน มีสามแบบ: decision = สิ่งที่ทีมตกลงกันแล้ว (สมาชิกเสนอ boss หรือเจ้าของรับ) · lesson = ความผิดพลาดที่ไม่ควรทำซ้ำ (เขียนเมื่อเจ้าของแก้งานของคุณ หรือเมื่อการตรวจไม่ผ่านแล้วคุณแก้ได้ มีผลทันที) · skill = วิธีทำงานประเภทหนึ่งที่ได้ผล (title = งานนั้น, text = ขั้นตอน มีผลทันที) action: list = อ่านทั้งหมด · get = อ่านรายการเดียวแบบเต็ม (id เช่น "K3": อ่านขั้นตอนของ skill ก่อนทำงานนั้น) · propose = เขียนรายการใหม่ (kind, title, text, why) · update = ปรับปรุงรายการ (id, text) เช่น skill ที่ขั้นตอนใช้ไม่ได้ · accept / reject / remove (เฉพาะ boss) · scope "owner" กับ propose = สิ่งที่เจ้าของชอบในทุกโปรเจกต์ (ภาษา เครื่องมือ วิธีทำงาน) เจ้าของจะยืนยันก่อน อย่าใช้บันทึกความคืบหน้า (นั่นคือหน้าที่ของบอร์ดงาน))",
         R"(The project's knowledge, which is in every member's standing instructions, of three kinds: decision = what the team has settled (members propose, the boss or the owner accepts) · lesson = a mistake not to make again (write one when the owner corrects your work, or when a check failed and you fixed it; counts at once) · skill = a way of doing a kind of task that worked (title = the task, text = the steps; counts at once). action: list = read it all · get = one entry in full (id, e.g. "K3": read a skill's steps before doing that task) · propose = write a new entry (kind, title, text, why) · update = improve an entry (id, text), e.g. a skill whose steps did not work · accept / reject / remove (boss only) · scope "owner" with propose = something the owner prefers in every project (language, tools, ways of working); the owner confirms it first. Do not use it to note progress (that is what the task board is for).)"),
      object_of(obj({{"action", choice({"list", "get", "propose", "update", "accept", "reject", "remove"})},
                     {"kind", choice({"decision", "lesson", "skill"})},
                     {"title", text(tr("ชื่อของ skill: ประเภทของงาน", "A skill's name: the kind of task"))},
                     {"text", text()},
                     {"why", text()},
                     {"id", text("K3")},
                     {"scope", choice({"project", "owner"})}}),
                {"action"}));
}

// The narrower form, for decisions only: it has no kind, title or scope, and no get or update. It
// carries the same tool name as knowledge(), so one tool list can hold just one of the two, and
// whoever builds the list has to choose. Wording that applies to both forms has to be edited
// twice.
Json knowledge_decisions() {
  return entry(
      "knowledge",
      tr(R"(ความรู้ของโปรเจกต์: สิ่งที่ทีมตกลงกันแล้วและทุกคนยึดถือ (การตัดสินใจ ข้อตกลง ที่อยู่ของสิ่งสำคัญ) ซึ่งอยู่ในคำสั่งประจำของสมาชิกทุกคน action list = อ่านทั้งหมด · propose = เสนอรายการ (text: สั้นและชัด, why: เหตุผล) สมาชิกเสนอ boss หรือเจ้าของรับ (สิ่งที่ boss เสนอมีผลทันที) · accept / reject / remove (เฉพาะ boss, id = "K3") ใช้เมื่อมีเรื่องที่ตกลงแล้วซึ่งทุกคนต้องรู้ อย่าใช้บันทึกความคืบหน้า (นั่นคือหน้าที่ของบอร์ดงาน))",
         R"(The project's knowledge: what the team has settled and everyone keeps to (decisions, conventions, where important things live); it is in every member's standing instructions. action list = read it all · propose = propose an entry (text: short and clear, why: the reason); members propose, the boss or the owner accepts (what the boss proposes counts at once) · accept / reject / remove (boss only, id = "K3"). Use it when something is settled that everyone must know; do not use it to note progress (that is what the task board is for).)"),
      object_of(obj({{"action", choice({"list", "propose", "accept", "reject", "remove"})},
                     {"text", text()},
                     {"why", text()},
                     {"id", text("K3")}}),
                {"action"}));
}

// Takes one member per call, so the work of several is merged one after another. The description
// promises that a conflict cancels the merge and names the files, which tells the caller that
// nothing has to be undone before trying again.
Json merge_work() {
  return entry("merge_work",
               tr("(เฉพาะ boss) รวมงานบน branch แยกของสมาชิกเข้า branch หลักของโปรเจกต์ ใช้หลังงานผ่านการรีวิวแล้ว "
                  "ถ้าการแก้ไขชนกันในบางไฟล์ การรวมจะถูกยกเลิกและคุณจะได้รู้ว่าไฟล์ไหนชนกัน ถ้าโปรเจกต์มีคำสั่งตรวจ "
                  "งานต้องผ่านก่อนจึงจะรวมได้",
                  "(boss only) Merge the work on a member's separate branch into the project's main branch. Use it "
                  "after the work has passed review. If the edits conflict in some files, the merge is cancelled and "
                  "you are told which files conflict. If the project has a check command, the work must pass it "
                  "before it is merged."),
               object_of(obj({{"member", text(tr("ชื่อสมาชิกที่จะรวมงาน", "The name of the member whose work to merge"))}}),
                         {"member"}));
}

// One task of a plan or design proposal, as it goes onto the board once approved.
Json proposal_task(const std::string& waits_on_description) {
  // Only the title is required, so a task may be proposed without an assignee. The description of
  // "waits_on" comes from the caller because a plan and a set of designs word it differently; the
  // rest is shared, so a change here alters both proposal tools. The set of fields is smaller than
  // in tasks, with no model, status or can_take.
  return object_of(
      obj({{"title", text()},
           {"detail", text()},
           {"assignee", text(member_who_does_it())},
           {"waits_on", obj({{"type", "array"}, {"items", text()}, {"description", waits_on_description}})}}),
      {"title"});
}

// The plan text is for the owner to judge and the task list is for the board, so a change in what
// the plan says is not carried over to the tasks by anything in this schema.
Json propose_plan() {
  // The numbers count within this plan, not on the board. In a list of three tasks, "waits_on":
  // ["#1"] in the third one means the first of the three.
  Json task = proposal_task(tr(R"(task ก่อนหน้าในแผนนี้ เช่น "#1")", R"(Earlier tasks of this plan, e.g. "#1")"));
  // "tasks" is left out of the required list, so a plan of text alone can be put to the owner. The
  // limit of 30 tasks is in the schema only, and the description does not mention it.
  return entry(
      "propose_plan",
      tr(R"((เฉพาะ boss) เสนอแผนให้เจ้าของอนุมัติก่อนเริ่มงานใหญ่: title, plan (markdown: จะสร้างอะไร อย่างไร แค่ไหนถือว่าเสร็จ ความเสี่ยง) และ tasks (สิ่งที่จะขึ้นบอร์ด: title, detail, assignee เป็นชื่อสมาชิก, waits_on เช่น "#1") เจ้าของจะเห็นแผนทั้งหมดในการ์ด และรอบนี้จะรอคำตอบ เมื่ออนุมัติ task จะขึ้นบอร์ดเอง ถ้าเจ้าของอยากให้แก้ คุณจะได้รับกลับมา แผนจะเก็บไว้ใน .molvane/plans/ ของโปรเจกต์)",
         R"((boss only) Put a plan to the owner for approval before big work starts: title, plan (markdown: what will be built, how, when it counts as done, the risks) and tasks (what goes onto the board: title, detail, assignee as a member's name, waits_on such as "#1"). The owner sees the whole plan in a card and this turn waits for the answer. Approved, the tasks go onto the board by themselves; if the owner wants changes, you get them back. The plan is kept in the project's .molvane/plans/.)"),
      object_of(obj({{"title", text(tr("ชื่อสั้น ๆ ของแผน", "A short name for the plan"))},
                     {"plan", text(tr("แผนในรูป markdown ที่คนซึ่งไม่ได้เห็นบทสนทนาอ่านแล้วเข้าใจ",
                                      "The plan in markdown, clear to someone who has not seen the conversation"))},
                     {"tasks", obj({{"type", "array"}, {"maxItems", 30}, {"items", std::move(task)}})}}),
                {"title", "plan"}));
}

// The one tool here with input fields of which none is required: a call with an empty object opens
// the project's preview address at desktop size. "size" is spelt out with obj because choice
// cannot take a description. The range 500–15000 and the default 3000 for "wait_ms" are only
// wording, so a value such as 20000 passes the schema and has to be dealt with by the code that
// runs the tool.
Json check_in_browser() {
  return entry(
      "check_in_browser",
      tr("เปิดแอปที่กำลังรันในเบราว์เซอร์จริง (Chrome/Edge บนเครื่องของเจ้าของ สคริปต์ทำงาน) แล้วได้ภาพของหน้าพร้อมสิ่งที่หน้าเขียนลงคอนโซล "
         "ใช้ตรวจว่างานที่มีหน้าจอใช้ได้จริงก่อนรายงานว่าเสร็จ ภาพจะเก็บไว้ใน .molvane/proof/ เป็นหลักฐานให้เจ้าของ ไม่ใส่ url = "
         "ที่อยู่ preview ของโปรเจกต์ (เฉพาะ localhost หรือไฟล์ .html ในโปรเจกต์) ถ้ายังไม่มีอะไรตอบ ให้ run_preview ก่อน",
         "Open the running app in a real browser (Chrome/Edge on the owner's machine, scripts running) and get a "
         "picture of the page with what it wrote to its console. Use it to check that work with screens really works "
         "before you report it done; the picture is kept in .molvane/proof/ as proof for the owner. url left out = "
         "the project's preview address (only localhost or an .html file in the project). If nothing answers yet, "
         "run_preview first."),
      object_of(obj({{"url", text(tr("ที่อยู่ เช่น http://localhost:3000/cart หรือไฟล์ .html ในโปรเจกต์",
                                     "The address, e.g. http://localhost:3000/cart, or an .html file in the project"))},
                     {"size", obj({{"type", "string"},
                                   {"enum", strings(screen_sizes)},
                                   {"description",
                                    tr("ขนาดหน้าจอ (desktop ถ้าไม่ใส่)", "The screen size (desktop when left out)")}})},
                     {"wait_ms", described("integer", tr("ให้หน้าโหลดนานเท่าไรก่อนถ่ายภาพ เป็น ms (500–15000 ค่าเริ่มต้น 3000)",
                                                         "How long to let the page load before the picture, in ms "
                                                         "(500–15000, default 3000)"))}})));
}

// One tool for ten actions, with a flat field list whose meaning shifts with the action. "text" is
// the words on a control for click and fill, but the words to wait for in wait. A control can also
// be named by "ref", the number it had in the page text, so a typical run is open, then click with
// ref 7, then fill with a ref and a value. Fresh numbers come with the page text that click, fill
// and press return.
Json browser() {
  return entry(
      "browser",
      tr("ใช้แอปที่กำลังรันในเบราว์เซอร์จริงทีละขั้นเหมือนคน (เบราว์เซอร์ของคุณเปิดค้างไว้ระหว่างการเรียก และปิดเองเมื่อว่าง 10 นาที): "
         "open (ไม่ใส่ url = ที่อยู่ preview) ได้หน้าเป็นข้อความพร้อมหมายเลขของตัวควบคุม · click (ref หรือ text = คำบนตัวควบคุม) · "
         "fill (ref หรือ text พร้อม value; select ใช้คำของตัวเลือก checkbox ใช้ true/false) · press (key เช่น Enter, Tab, "
         "Escape) · wait (text ที่จะรอ และ/หรือ wait_ms) · back · snapshot · screenshot (ภาพ; size, full = ทั้งหน้า "
         "เก็บเป็นหลักฐานเหมือน check_in_browser) · console · close หลัง click, fill และ press คุณจะได้หน้าเป็นข้อความอีกครั้ง "
         "เปิดได้เฉพาะ localhost หรือไฟล์ .html ของโปรเจกต์",
         "Use the running app in a real browser step by step, like a person (your browser stays open between calls "
         "and closes after 10 idle minutes): open (url left out = the preview address) gives the page as text with "
         "its controls numbered · click (ref, or text = the words on the control) · fill (ref or text, plus value; a "
         "select takes the option's words, a checkbox true/false) · press (key such as Enter, Tab, Escape) · wait "
         "(text to wait for, and/or wait_ms) · back · snapshot · screenshot (a picture; size, full = the whole page; "
         "kept as proof like check_in_browser) · console · close. After click, fill and press you get the page again "
         "as text. Only localhost or .html files of the project open."),
      object_of(obj({{"action", choice({"open", "snapshot", "click", "fill", "press", "wait", "back", "screenshot",
                                        "console", "close"})},
                     {"url", text()},
                     {"ref", typed("integer")},
                     {"text", text()},
                     {"value", text()},
                     {"key", text()},
                     {"size", choice(screen_sizes)},
                     {"full", typed("boolean")},
                     {"wait_ms", typed("integer")}}),
                {"action"}));
}

// ---- design, hand-over, deploy, goal check, wait, preview set-up, database, approval, recall, look

Json recall() {
  // "query" is one string with the words separated by spaces, not an array. The default of 8
  // results and the maximum of 20 are given in the description alone, so the schema lets a larger
  // number through.
  return entry(
      "recall",
      tr("ย้อนดูทั้งโปรเจกต์: สิ่งที่เจ้าของขอ สิ่งที่ตอบไป สิ่งที่สมาชิกบอกกัน และความรู้ของโปรเจกต์ query = คำที่จะค้น "
         "(หลายคำคั่นด้วยช่องว่าง) คุณจะได้ผลที่ตรงที่สุดพร้อมเวลาและผู้พูด ใช้เมื่อต้องรู้ว่าเรื่องหนึ่งเคยคุยหรือตัดสินกันไว้อย่างไร "
         "ก่อนจะถามเจ้าของซ้ำ",
         "Look back through the whole project: what the owner asked for, what was answered, what members told each "
         "other, and the project's knowledge. query = the words to look for (separate several with spaces); you get "
         "the best matches with when and who. Use it when you need to know how something was discussed or decided, "
         "before asking the owner again."),
      object_of(obj({{"query", text()},
                     {"limit", described("integer", tr("จำนวนผลลัพธ์ (ค่าเริ่มต้น 8 ไม่เกิน 20)",
                                                       "How many results (default 8, at most 20)"))}}),
                {"query"}));
}

// Works from a file in the design folders, whereas check_in_browser opens the running app; hence
// the path is required here and the address is optional there. The size falls back to phone, not
// desktop, and that difference is stated only in the two descriptions. It too spells out the enum
// with obj to have room for that sentence.
Json look_at_screen() {
  return entry(
      "look_at_screen",
      tr("ดูหน้าจอใน design/screens/ (หรือแบบให้เลือกใน design/variants/) เป็นภาพ แบบที่เจ้าของเห็นในหน้า Design ของแอป "
         "(วาดจากไฟล์พร้อมค่ากลางใน design/tokens.css ไม่มีสคริปต์ทำงาน) ใช้ตรวจว่าหน้าจอที่คุณเขียนหรือแก้ดูถูกต้องจริง — "
         "การจัดวาง สี และข้อความ — ก่อนรายงานว่าเสร็จ",
         "Look at a screen in design/screens/ (or a version to choose from in design/variants/) as a picture, the way "
         "the owner sees it in the app's Design screen (drawn from the file with the shared values in "
         "design/tokens.css; no scripts run). Use it to check that a screen you wrote or changed really looks right — "
         "layout, colours and text — before you report it done."),
      object_of(obj({{"path", text(tr("ไฟล์ของหน้าจอ เช่น design/screens/home.html",
                                      "The screen's file, e.g. design/screens/home.html"))},
                     {"size", obj({{"type", "string"},
                                   {"enum", strings(screen_sizes)},
                                   {"description",
                                    tr("ขนาดหน้าจอ (phone ถ้าไม่ใส่)", "The screen size (phone when left out)")}})}}),
                {"path"}));
}

// Follows the same pattern as propose_plan, with a list of screen files in place of the plan text.
// The files have to exist first: the text tells the boss to have each screen drawn before
// proposing.
Json propose_design() {
  // Differs from the plan's task only in saying "this set" instead of "this plan"; the numbers
  // again count from the first task of the same call.
  Json task = proposal_task(tr(R"(task ก่อนหน้าในชุดนี้ เช่น "#1")", R"(Earlier tasks of this set, e.g. "#1")"));
  // "title" and "screens" are required, while "note" and "tasks" may be left out. The entries of
  // "screens" are bare file names such as chat.html, not paths, in contrast to the path that
  // look_at_screen takes. The limits are 80 screens and 40 tasks, so with one build task per
  // screen, as the text suggests, a set of more than 40 screens does not fit into one call.
  return entry(
      "propose_design",
      tr(R"((เฉพาะ boss) เสนอแบบหน้าจอให้เจ้าของอนุมัติก่อนสร้าง UI ของแอป: ให้ดีไซเนอร์วาดทุกหน้าจอเป็นไฟล์ใน design/screens/ ก่อน แล้วเสนอด้วย title, note (markdown: ออกแบบอะไร เน้นอะไร), screens (ชื่อไฟล์ เช่น chat.html) และ tasks (สิ่งที่ขึ้นบอร์ดเมื่ออนุมัติ: task สร้างหนึ่งอันต่อหน้าจอสำหรับนักพัฒนา และ task ตรวจสำหรับผู้ทดสอบ; title, detail, assignee เป็นชื่อสมาชิก, waits_on เช่น "#1") เจ้าของจะเห็นรายการและปุ่มไปหน้า Design ในการ์ด และรอบนี้จะรอคำตอบ เมื่ออนุมัติ task จะขึ้นบอร์ดเอง ถ้าเจ้าของอยากให้แก้ คุณจะได้รับกลับมา แบบจะเก็บไว้ใน .molvane/designs/ ของโปรเจกต์ หน้าจอที่เปลี่ยนสิ่งที่เจ้าของรู้จักอยู่แล้ว (หน้าเว็บจริง แบบก่อนหน้า): ให้ดีไซเนอร์ระบุสิ่งที่เปลี่ยนด้วย mark_changes ก่อนเสนอ เจ้าของจะได้เห็นเครื่องหมายลำดับบนหน้าจอนั้น)",
         R"((boss only) Put screen designs to the owner for approval before the app's UI is built: have the designer draw every screen as a file in design/screens/ first, then propose with title, note (markdown: what was designed, what it emphasises), screens (the file names, e.g. chat.html) and tasks (what goes onto the board once approved: one build task per screen for the developer and a check task for the tester; title, detail, assignee as a member's name, waits_on such as "#1"). The owner sees the list and a button to the Design screen in a card and this turn waits for the answer. Approved, the tasks go onto the board by themselves; if the owner wants changes, you get them back. The designs are kept in the project's .molvane/designs/. A screen that changes something the owner knows (the live page, an earlier design): have the designer list what changed with mark_changes before you propose, so the owner sees numbered marks on it.)"),
      object_of(
          obj({{"title", text(tr("ชื่อสั้น ๆ ของชุดแบบ", "A short name for the set of designs"))},
               {"note", text(tr("บันทึกในรูป markdown: ออกแบบอะไรและเน้นอะไร ที่คนซึ่งไม่ได้เห็นบทสนทนาอ่านแล้วเข้าใจ",
                                "A note in markdown: what was designed and what it emphasises, clear to someone "
                                "who has not seen the conversation"))},
               {"screens", obj({{"type", "array"},
                                {"maxItems", 80},
                                {"items", text()},
                                {"description", tr("ชื่อไฟล์หน้าจอใน design/screens/ เช่น chat.html",
                                                   "The screen file names in design/screens/, e.g. chat.html")}})},
               {"tasks", obj({{"type", "array"}, {"maxItems", 40}, {"items", std::move(task)}})}}),
          {"title", "screens"}));
}

// Belongs before propose_design, whose description asks for these marks on screens that change
// something the owner knows.
Json mark_changes() {
  // "now" is required and "before" is not, because something new has no earlier state. "part" is
  // optional too; it takes either a CSS selector or the words on the screen in the same string,
  // with no field to say which of the two was meant.
  Json item = object_of(
      obj({{"title", text()},
           {"before", text(tr("เดิมเป็นอย่างไร (ไม่ต้องใส่ถ้าเป็นของใหม่)", "What it was (leave out for something new)"))},
           {"now", text(tr("ตอนนี้เป็นอย่างไร", "What it is now"))},
           {"part", text(tr("CSS selector หรือคำที่แสดงบนส่วนนั้น", "A CSS selector, or the words shown on that part"))}}),
      {"title", "now"});
  // "items" is required although it may be empty: a call replaces the screen's whole list, so an
  // empty array is how the marks are cleared, and a "minItems" here would take that away. It also
  // means that adding a fourth mark needs a call with all four, not just the new one.
  return entry(
      "mark_changes",
      tr("หลังแก้หน้าจอใน design/screens/ เทียบกับสิ่งที่เจ้าของรู้จัก (หน้าเว็บจริง แบบก่อนหน้า) ให้ระบุสิ่งที่เปลี่ยน: "
         "เจ้าของจะเห็นเครื่องหมายลำดับบนหน้าจอนั้นในหน้า Design แต่ละอันบอกว่าเดิมเป็นอย่างไรและตอนนี้เป็นอย่างไร "
         "เรียกหนึ่งครั้งต่อหน้าจอ ซึ่งจะแทนที่รายการทั้งหมดของหน้าจอนั้น (items ว่าง = ล้าง) part: CSS selector "
         "ของส่วนที่เปลี่ยน (เช่น #refresh หรือ .balance-card) หรือคำที่แสดงบนส่วนนั้นตรงตัว",
         "After changing a screen in design/screens/ compared with something the owner knows (the live page, the "
         "earlier design), list what changed: the owner sees numbered marks on that screen in the Design screen, each "
         "with what it was and what it is now. One call per screen; it replaces that screen's whole list (empty items "
         "= clear). part: a CSS selector of the changed part (e.g. #refresh or .balance-card) or the exact words "
         "shown on it"),
      object_of(
          obj({{"screen", text(tr("ชื่อไฟล์ของหน้าจอใน design/screens/ เช่น main.html",
                                  "The screen's file name in design/screens/, e.g. main.html"))},
               {"against", text(tr("เทียบกับอะไร เช่น หน้า /main บนเว็บจริง วันที่ 2 ธ.ค. 2026",
                                   "What it is compared with, e.g. the /main page on the live site, 2 Dec 2026"))},
               {"items", obj({{"type", "array"}, {"maxItems", 40}, {"items", std::move(item)}})}}),
          {"screen", "items"}));
}

// A single free-text field, with the points to cover listed only in the description. The app
// writes the file, so the member sends the text and does not edit the hand-over file itself.
Json handover_note() {
  return entry("handover_note",
               tr("เมื่อแอปแจ้งว่าเจ้าของกำลังพักทีม: บันทึกส่งต่องานของคุณ (ทำอะไรไปแล้ว อยู่ที่ไหน: branch ไฟล์ ลิงก์ "
                  "อะไรที่ทำค้างครึ่งทาง ขั้นต่อไปคืออะไร คนที่รับต่อต้องรู้อะไร) แอปจะใส่ลงใน .molvane/HANDOVER.md",
                  "When the app says the owner is pausing the team: your hand-over note (what you did, where it is: "
                  "branches, files, links; what is half done; what comes next; what whoever takes over must know). "
                  "The app puts it into .molvane/HANDOVER.md"),
               object_of(obj({{"note", text()}}), {"note"}));
}

// The two targets share one tool, and the difference in how they are handled is told in the
// description: staging runs at once, live asks the owner each time.
Json deploy() {
  // "note" is optional in the schema for both targets, though it is what the owner reads before
  // answering about the live site. The owner's commands are not among the fields, so a caller
  // picks a target and never supplies a command.
  return entry(
      "deploy",
      tr("นำงานขึ้นเว็บด้วยคำสั่งที่เจ้าของตั้งไว้ใน Project settings: target = staging (เว็บทดสอบ: แอปรันคำสั่งและดูว่าเว็บตอบ "
         "แล้วคุณตรวจในเบราว์เซอร์) หรือ live (เว็บจริง: แอปถามเจ้าของก่อนทุกครั้ง ถ้าหลังจากนั้นเว็บไม่ตอบ แอปจะย้อนกลับให้) "
         "ขึ้นเว็บทดสอบและตรวจที่นั่นก่อนขอขึ้นจริงเสมอ",
         "Put the work on the web with the commands the owner set in Project settings: target = staging (the test "
         "site: the app runs the command and sees that the site answers, then you check it in the browser) or live "
         "(the live site: the app asks the owner first every time; if the site does not answer afterwards the app "
         "puts it back). Always go to the test site and check it there before asking to go live"),
      object_of(obj({{"target", choice({"staging", "live"})},
                     {"note", text(tr("อะไรจะขึ้นไปและตรวจอะไรแล้ว (เจ้าของอ่านตอนตอบว่าจะขึ้นจริงหรือไม่)",
                                      "What goes up and what was checked (the owner reads it when answering whether "
                                      "to go live)"))}}),
                {"target"}));
}

// The answer to a goal_report with status "done", given by the member the app picked. "note" is
// required even when "pass" is true, so that a passing verdict has its reason too. The schema is
// the same for every member; who may call it is stated in the description only.
Json goal_check() {
  return entry(
      "goal_check",
      tr("(เฉพาะสมาชิกที่แอปขอให้ตรวจรายงานว่าถึงเป้าหมายของ boss) ผลการตรวจงานจริงเทียบกับ brief: pass = true "
         "ถ้าครบตามนิยามของงานเสร็จ หรือ false พร้อม note ว่าขาดอะไร",
         "(only the member the app asked to check the boss's goal-reached report) The result of checking the "
         "actual work against the brief: pass = true if the definition of done is met, or false with a note "
         "of what is missing"),
      object_of(
          obj({{"pass", typed("boolean")},
               {"note", text(tr("ทำไมถึงผ่าน หรือขาดอะไร (เป็นข้อ ๆ)", "Why it passes, or what is missing (as points)"))}}),
          {"pass", "note"}));
}

// Only "path" is required. The app looks for the line's text in the log, so the command has to
// write it: with the example in the description a finished run ends in a line such as exit=0 or
// exit=1, and the default "exit=" fits both, so a failed run wakes the member as well. Set "until"
// when a log ends differently. The default of 60 minutes and the maximum of 240 are wording, not
// schema limits.
Json wake_when() {
  return entry(
      "wake_when",
      tr("สำหรับงานที่ใช้เวลาหลายนาที (ชุดเทสต์ทั้งหมด build deploy): เริ่มเองในเบื้องหลังโดยเขียนลง log ที่จบด้วยบรรทัดแบบ "
         "exit=<code> (เช่น `(npm run check; echo exit=$?) > /tmp/x.log 2>&1 &`) เรียกเครื่องมือนี้พร้อม path ของ log "
         "แล้วจบรอบของคุณ แอปจะปลุกคุณพร้อมท้าย log เมื่อเสร็จ อย่ารอในลูป (until … sleep): จะทำให้คุณไม่ว่างและรับงานอื่นไม่ได้",
         "For a run that takes minutes (a whole test suite, a build, a deploy): start it yourself in the background "
         "writing to a log that ends with a line like exit=<code> (e.g. `(npm run check; echo exit=$?) > /tmp/x.log "
         "2>&1 &`), call this with the log's path, and end your turn; the app wakes you with the end of the log when "
         "it is over. Do not wait in a loop (until … sleep): that keeps you busy and unable to take other work."),
      object_of(obj({{"path", text(tr("path ของไฟล์ log (ในโปรเจกต์ หรือใน /tmp)",
                                      "The log file's path (inside the project, or in /tmp)"))},
                     {"until", text(tr("ข้อความของบรรทัดที่บอกว่าเสร็จแล้ว (ค่าเริ่มต้น exit=)",
                                       "Text of the line that says it is over (default exit=)"))},
                     {"timeout_min", described("integer", tr("ปลุกหลังผ่านไปกี่นาทีแม้ยังไม่จบ (ค่าเริ่มต้น 60 ไม่เกิน 240)",
                                                             "Wake after this many minutes even if it has not ended "
                                                             "(default 60, at most 240)"))},
                     {"note", text(tr("ต้องทำอะไรต่อเมื่อเสร็จ: ข้อเตือนตอนที่คุณถูกปลุก",
                                      "What to do next when it is over: a reminder for when you are woken"))}}),
                {"path"}));
}

// "url" is required and "command" is not, because a plain HTML file can be shown without running
// anything. It comes before run_preview, which starts the command stored through this tool, and
// its url is the address that check_in_browser and browser use when they are given none.
Json set_preview() {
  return entry(
      "set_preview",
      tr("ตั้งค่าหน้าต่าง Preview ของเจ้าของให้เขาดูงานได้: command = คำสั่งที่รันโปรเจกต์ (เช่น npm run dev) "
         "เว้นว่างได้ถ้าเป็นไฟล์ HTML ธรรมดา; url = http://localhost:PORT หรือ path ของไฟล์ .html ในโปรเจกต์ "
         "เจ้าของจะกด Run เอง อย่าเปิด dev server ค้างไว้",
         "Set up the owner's Preview window so they can look at the work: command = the command that runs the "
         "project (e.g. npm run dev), which can be left empty for a plain HTML file; url = http://localhost:PORT or "
         "the path of an .html file in the project. The owner presses Run themselves; do not leave a dev server "
         "running."),
      object_of(obj({{"command", text(tr("คำสั่งที่รันโปรเจกต์ เช่น npm run dev",
                                         "The command that runs the project, e.g. npm run dev"))},
                     {"url", text(tr("URL หรือ path ของไฟล์ที่จะเปิด", "The URL, or the path of the file, to open"))}}),
                {"url"}));
}

// Comes before db_query: the connection names it lists are what that tool's "database" field
// takes, and the tables and columns help in writing the statement. Databases that the owner has
// not opened are not part of what it promises.
Json db_list() {
  return entry("db_list",
               tr("แสดงฐานข้อมูลของโปรเจกต์ที่เจ้าของเปิดให้ใช้ พร้อมตารางและคอลัมน์ (* = primary key)",
                  "List the project's databases that the owner has opened for use, with their tables and columns (* "
                  "= primary key)"),
               no_arguments());
}

// One field holds either SQL or a Redis command, and the kind of the named database decides which
// it is, so there is no separate field for the language. The text speaks of one statement per
// call. The limit of 2000 rows applies to the result, which is why the caller is asked to add a
// LIMIT to a large read.
Json db_query() {
  return entry(
      "db_query",
      tr("รันคำสั่งกับฐานข้อมูลหนึ่งของโปรเจกต์ (SQL หรือคำสั่ง Redis ตามชนิด) การอ่านรันทันที "
         "คำสั่งที่เปลี่ยนข้อมูลต้องรอเจ้าของอนุมัติก่อน ผลลัพธ์เป็น JSON (ไม่เกิน 2000 แถว — ใส่ LIMIT เอง)",
         "Run a statement against one of the project's databases (SQL or a Redis command, depending on its "
         "kind). Reads run at once; statements that change data wait for the owner's approval first. The "
         "result is JSON (at most 2000 rows — add a LIMIT yourself)."),
      object_of(obj({{"database", text(tr("ชื่อการเชื่อมต่อ จาก db_list", "The connection's name, from db_list"))},
                     {"query", text(tr("คำสั่ง SQL หนึ่งคำสั่ง หรือคำสั่ง Redis", "One SQL statement, or a Redis command"))}}),
                {"database", "query"}));
}

// The field names are those the calling agent program sends, hence the underscores. "input" is an
// object without listed properties, because each tool to be approved has fields of its own.
// "tool_use_id" may be missing, so code that handles the call cannot count on it.
Json approve() {
  // The agent program calls it, not the model: one English text in every language.
  return entry("approve", "Internal: asks the owner to approve a tool call. Called by the harness, not by the model.",
               object_of(obj({{"tool_name", text()}, {"input", typed("object")}, {"tool_use_id", text()}}),
                         {"tool_name", "input"}));
}

}  // namespace molvane::mcp::catalogue
