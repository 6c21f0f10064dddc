/*
 * Sends chosen members of one folder as a single zip, and supplies the button, style and script
 * with which a page picks them. The script keeps a link whose query names the ticked rows; when
 * the browser requests it, AnswerChosenArchive has ChosenMembersFrom parse that query, puts the
 * names through the path gate, then sets the length and a producer that writes the body. All
 * checks come before the archive's headers, so a refusal is still an ordinary HTML page. The code
 * keeps no mutable state of its own between calls.
 */
#include "FolderChoice.h"

#include "FolderArchive.h"
#include "IdHTTPHeaderInfo.h"
#include "IdURI.h"
#include "PathGate.h"
#include "ServerState.h"
#include "WebText.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

// `Why` may quote a name taken from the query, so it is escaped before it goes into the page. Only
// 400 selects the first title; any other status gets the "not found" one.
void AnswerRefused(TIdHTTPResponseInfo& AResponseInfo, int Status, const std::string& Why) {
  AResponseInfo.AssignStatus(Status);
  AResponseInfo.ContentType = "text/html; charset=utf-8";
  AResponseInfo.ContentText = "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\"><title>" +
                              std::string(Status == 400 ? "Elección no válida" : "No encontrado") +
                              "</title></head><body><p>" + HtmlEscape(Why) + "</p></body></html>\n";
}

// The script finds this button by its id "el" and rewrites its text and aria-pressed, so the id
// must change in both places or choosing never starts.
constexpr std::string_view Button = "<button type=\"button\" id=\"el\" aria-pressed=\"false\">Elegir</button>";

// The classes are set by the script: "sel" on the body while choosing, "on" on a ticked row. The
// #sb[hidden] rule is needed because the display:flex given to #sb would otherwise override the
// hidden attribute and leave the bar in view.
constexpr std::string_view Style = R"(<style>
.acc button{display:inline-flex;align-items:center;min-height:44px;padding:0 12px;border:1px solid var(--line);border-radius:22px;background:none;color:var(--link);font:inherit;cursor:pointer}
.acc button[aria-pressed=true]{background:var(--hover);color:var(--fg);font-weight:600}
body.sel li{display:flex;align-items:center}
body.sel li a{flex:1;min-width:0}
body.sel li button.x{display:none}
li input.c{flex:none;width:24px;height:24px;margin:0 4px 0 8px;accent-color:var(--bar)}
li.on a{background:var(--hover)}
body.sel main{padding-bottom:96px}
#sb{position:fixed;left:8px;right:8px;bottom:8px;max-width:944px;margin:0 auto;display:flex;flex-wrap:wrap;gap:8px;align-items:center;padding:8px 8px 8px 14px;border:1px solid var(--line);border-radius:12px;background:var(--bg);box-shadow:0 2px 12px rgba(0,0,0,.25)}
#sb[hidden]{display:none}
#sb span{flex:1;min-width:0}
#sb #sx{width:44px;padding:0;justify-content:center}
#sb a,#sb button{display:inline-flex;align-items:center;min-height:44px;padding:0 14px;border:1px solid var(--line);border-radius:22px;background:none;color:var(--link);font:inherit;text-decoration:none;cursor:pointer}
#sb a{background:var(--bar);border-color:var(--bar);color:var(--bg)}
#sb a:not([href]){opacity:.5;cursor:default}
</style>)";

// The chosen go as one address, "?zip&sel=...": the browser downloads it as any link, with
// its progress from the length the server gives. An address too long for the server's
// request line is not offered.
constexpr std::string_view Script = R"(<div id="sb" hidden><span id="sn" role="status"></span><button type="button" id="sa">Todo</button><a id="sd" download>Descargar .zip</a><button type="button" id="sx" aria-label="Dejar de elegir">✕</button></div>
<script>
(function(){
function el(i){return document.getElementById(i);}
var ul=document.querySelector('main > ul'),b=el('el'),sb=el('sb'),sn=el('sn'),sd=el('sd'),on=false;
if(!ul||!b)return;
function rows(){return Array.prototype.filter.call(ul.children,function(li){var a=li.querySelector('a');return a&&!/^\.\.\//.test(a.getAttribute('href'));});}
function member(li){var h=li.querySelector('a').getAttribute('href').replace(/\/$/,'');try{return decodeURIComponent(h);}catch(e){return h;}}
function box(li){return li.querySelector('input.c');}
function chosen(li){var c=box(li);return !!(c&&c.checked);}
function count(){
  var all=rows(),picked=all.filter(chosen);
  var q='?zip'+picked.map(function(li){return '&sel='+encodeURIComponent(member(li));}).join('');
  var n=picked.length,long=q.length>12000;
  sn.textContent=n==0?'Nada elegido':long?'Demasiados elementos para un solo .zip: elija menos o descargue toda la carpeta.':n==1?'1 elegido':n+' elegidos';
  if(n&&!long)sd.setAttribute('href',q);else sd.removeAttribute('href');
  sd.setAttribute('aria-disabled',n&&!long?'false':'true');
  all.forEach(function(li){li.classList.toggle('on',chosen(li));});
}
function mode(v){
  on=v;document.body.classList.toggle('sel',on);
  b.setAttribute('aria-pressed',on?'true':'false');b.textContent=on?'Terminar':'Elegir';sb.hidden=!on;
  rows().forEach(function(li){
    var c=box(li);
    if(on&&!c){c=document.createElement('input');c.type='checkbox';c.className='c';c.setAttribute('aria-label','Elegir '+member(li));li.insertBefore(c,li.firstChild);}
    if(!on&&c)c.remove();
  });
  count();
}
b.addEventListener('click',function(){mode(!on);});
el('sx').addEventListener('click',function(){mode(false);});
el('sa').addEventListener('click',function(){var all=rows(),every=all.every(chosen);all.forEach(function(li){var c=box(li);if(c)c.checked=!every;});count();});
// While choosing, a tap anywhere on a row chooses it: a finger needs no aim at the box.
ul.addEventListener('click',function(e){
  if(!on)return;var li=e.target.closest('li');if(!li||li.parentNode!=ul)return;
  var c=box(li);if(!c)return;
  if(e.target!=c){e.preventDefault();e.stopPropagation();c.checked=!c.checked;}
  count();
},true);
// The list shown afresh after an upload gets its boxes again.
new MutationObserver(function(){if(on)mode(true);}).observe(ul,{childList:true});
})();
</script>)";

} // namespace

TChosenMembers ChosenMembersFrom(std::string_view Query) {
  TChosenMembers Out;
  bool Zip = false;
  while (!Query.empty()) {
    std::string Piece(Query.substr(0, Query.find('&')));
    // The extra one skips the "&"; the last piece has none, and min keeps remove_prefix within the
    // view.
    Query.remove_prefix(std::min(Query.size(), Piece.size() + 1));
    if (Piece == "zip") {
      Zip = true;
      continue;
    }
    // One foreign piece makes the whole query count as no choice, even after valid names:
    // "zip&sel=a&orden=fecha" returns Asked false.
    if (!Piece.starts_with("sel=")) return {};
    Piece.erase(0, 4);
    // Must precede the decoding, or an encoded plus would turn into a space: "a%2Bb+c" becomes
    // "a%2Bb c" here and then "a+b c".
    std::replace(Piece.begin(), Piece.end(), '+', ' ');
    std::string Name = TIdURI::PercentDecode(Piece);
    // A bad name is flagged but still stored below, so "zip&sel=" keeps Asked true and is refused
    // with 400 instead of passing for a request for the whole folder.
    if (Name.empty() || Name == "." || Name == ".." || Name.find('/') != std::string::npos ||
        Name.find('\0') != std::string::npos)
      Out.Bad = true;
    // Compared after decoding, so "a%20b" and "a+b" count as one name and the member is not listed
    // twice.
    if (std::find(Out.Names.begin(), Out.Names.end(), Name) == Out.Names.end()) Out.Names.push_back(std::move(Name));
  }
  Out.Asked = Zip && !Out.Names.empty();
  if (!Out.Asked) return {};
  return Out;
}

// `Slot` is moved from only when the archive is going to be sent; after a false return or a
// refusal the caller still holds it.
bool AnswerChosenArchive(TServerState& State, const TServingOptions& Serving, const TIdHTTPRequestInfo& ARequestInfo,
                         TIdHTTPResponseInfo& AResponseInfo, const std::string& Root, const std::string& Folder,
                         const std::string& Document, const std::string& Name, TAddressSlots::TSlot& Slot) {
  TChosenMembers Chosen = ChosenMembersFrom(ARequestInfo.QueryParams);
  if (!Chosen.Asked) return false;
  if (Chosen.Bad) {
    AnswerRefused(AResponseInfo, 400, "Solo se pueden elegir elementos de esta misma carpeta, por su nombre.");
    return true;
  }
  const bool ShowHidden = Serving.ServeHidden;
  // Avoids a doubled slash at the root: "/" with member "a" gives "/a", and "/fotos" gives
  // "/fotos/a".
  const std::string Below = Document == "/" ? "" : Document;
  for (const std::string& Member : Chosen.Names) {
    // Through the gate as a request for the member itself would go: hidden names stay
    // hidden, and only what exists now can be sent.
    const TGatedPath Gated = GatePath(Root, Below + "/" + Member, TPathUse::Read, ShowHidden);
    struct stat St {};
    // lstat does not follow a final link, so a link counts as present whatever its target; whether
    // it goes into the archive is decided by the walk. One failing name refuses the whole request.
    if (!Gated || ::lstat(Gated.Path.c_str(), &St) != 0) {
      AnswerRefused(AResponseInfo, 404, "«" + Member + "» ya no está en esta carpeta: recargue la página y elija de nuevo.");
      return true;
    }
  }
  AResponseInfo.ContentType = "application/zip";
  AResponseInfo.CustomHeaders.SetHeaderValue("Content-Disposition", ArchiveDisposition(Name));
  // Holds `State` by reference and is copied into the producer, so the state must outlive the
  // sending of the body.
  auto Leave = [&State](const struct stat& St) { return State.IsProtected(St); };
  // Has to run before the names are moved into the producer below. It takes the same names, filter
  // and hidden setting as the later write, since both walks must agree for the length to hold.
  AResponseInfo.ContentLength = int64_t(ChosenArchiveSize(Root, Folder, Chosen.Names, Leave, ShowHidden));
  // Root and Folder are captured by copy because the parameters are only references. The slot
  // lives inside the producer and is held as long as the producer exists.
  AResponseInfo.ContentProducer =
      MakeBodyProducer([Leave, Root, Folder, Names = std::move(Chosen.Names), ShowHidden,
                        Slot = std::move(Slot)](const TIdBodyWriter& Write) {
        WriteChosenArchive(Root, Folder, Names, Leave, Write, ShowHidden);
      });
  return true;
}

std::string_view ChooseButton() { return Button; }
std::string_view ChooseStyle() { return Style; }
// Must be placed after the list and the button in the page: the script looks both up as soon as it
// runs and stops if either is missing.
std::string_view ChooseScript() { return Script; }
