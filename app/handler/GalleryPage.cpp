/*
 * Holds the style and script that turn a listing's rows into a thumbnail grid and a full-screen
 * viewer, as one constant text with nothing filled in per page. In the browser the script reads
 * the links of the first list inside `main` and does nothing when there is none. The grid adds
 * images to those same links and the viewer takes its names and addresses from them, so the rows
 * stay the only source of data. Buttons, arrow keys and swipes all lead to show(), which replaces
 * the viewer's content; closing goes through the browser's history, so the Back button closes the
 * viewer too.
 */
#include "GalleryPage.h"

namespace {

// The raw literal ends at the first parenthesis followed directly by a double quote, so the script
// quotes with apostrophes. Without a stored choice the grid is shown when pictures are at least
// half the files: 3 of 6 gives the grid, 3 of 7 the list. A failed thumbnail is asked for again
// after 1500 and then 3000 ms under a changed address, and the third failure removes it. show()
// wraps round: with 5 entries, index -1 becomes (-1+5)%5 = 4, shown as "5 / 5". A swipe of 60
// across and 30 down counts (60 > 45), one of 60 and 45 does not (60 < 67.5).
constexpr std::string_view Gallery = R"(<style>
#gs{display:inline-flex;align-items:center;justify-content:center;gap:8px;min-width:44px;min-height:44px;margin-left:auto;padding:0 10px;border:1px solid var(--line);border-radius:22px;background:none;color:var(--link);font:inherit;white-space:nowrap;cursor:pointer}
#gs::before{content:"";flex:none;width:22px;height:22px;background:currentColor;-webkit-mask:var(--tiles) center/contain no-repeat;mask:var(--tiles) center/contain no-repeat}
#gs[aria-pressed=true]::before{-webkit-mask-image:var(--lines);mask-image:var(--lines)}
:root{--tiles:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'%3E%3Cpath d='M3 3h8v8H3zm10 0h8v8h-8zM3 13h8v8H3zm10 0h8v8h-8z'/%3E%3C/svg%3E");--lines:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'%3E%3Cpath d='M3 4h18v3H3zm0 6.5h18v3H3zM3 17h18v3H3z'/%3E%3C/svg%3E")}
@media (max-width:699px){#gs{padding:0}#gs span{position:absolute;width:1px;height:1px;overflow:hidden;clip-path:inset(50%)}}
ul.g{display:grid;grid-template-columns:repeat(auto-fill,minmax(128px,1fr));gap:4px}
@media (max-width:520px){ul.g{grid-template-columns:repeat(3,1fr)}}
ul.g li{display:block;min-width:0}
ul.g li a{position:relative;display:flex;flex-direction:column;justify-content:flex-end;aspect-ratio:1/1;min-height:0;padding:0;border:0;border-radius:6px;overflow:hidden;background:var(--hover)}
ul.g li a::before{position:absolute;top:calc(50% - 30px);left:calc(50% - 20px);width:40px;height:40px}
ul.g li a img{position:absolute;inset:0;width:100%;height:100%;object-fit:cover}
ul.g li a span{position:relative;padding:2px 6px;font-size:13px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
ul.g li a.k span{color:#fff;background:linear-gradient(transparent,rgba(0,0,0,.6))}
ul.g li a small,ul.g li a time,ul.g li button.x{display:none}
#gv{position:fixed;inset:0;z-index:20;display:flex;align-items:center;justify-content:center;background:#000;color:#fff;touch-action:pan-y pinch-zoom;user-select:none}
#gv[hidden]{display:none}
#gv .st{display:flex;align-items:center;justify-content:center;width:100%;height:100%}
#gv .st img,#gv .st video{max-width:100%;max-height:100%;object-fit:contain}
#gv .st audio{width:min(92vw,520px)}
#gv .bar{position:absolute;top:0;left:0;right:0;display:flex;gap:8px;align-items:center;padding:6px 8px;background:linear-gradient(rgba(0,0,0,.7),transparent)}
#gv .nm{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
#gv .ix{color:#ccc;white-space:nowrap}
#gv a,#gv button{display:inline-flex;align-items:center;justify-content:center;min-width:44px;min-height:44px;padding:0 12px;border:0;border-radius:22px;background:rgba(255,255,255,.12);color:#fff;font:inherit;text-decoration:none;cursor:pointer}
#gv .pv,#gv .nx{position:absolute;top:calc(50% - 28px);font-size:28px;min-height:56px}
#gv .pv{left:6px}
#gv .nx{right:6px}
@media (hover:none){#gv .pv,#gv .nx{display:none}}
</style>
<script>
(function(){
var ul=document.querySelector('main ul'),bar=document.querySelector('main nav.o');if(!ul)return;
// Pictures the server makes thumbnails of, and those the browser shows itself.
var thumbable=/\.(jpe?g|jpe|png|webp|gif|heic|heif)$/i,showable=/\.(jpe?g|jpe|png|webp|gif|svg|avif|bmp|ico)$/i;
function media(){return Array.prototype.slice.call(ul.querySelectorAll('a.i,a.v,a.a'));}
function label(a){var s=a.querySelector('span');return s?s.textContent:'';}
function path(a){return a.getAttribute('href');}
// The file's version (exact size and second, else as the row shows them): a changed file gets
// a new address.
function version(a){
  if(a.dataset.v)return a.dataset.v;
  var t='',h=0;a.querySelectorAll('small,time').forEach(function(e){t+=e.textContent+'|';});
  for(var i=0;i<t.length;i++)h=(h*31+t.charCodeAt(i))|0;return (h>>>0).toString(36);
}
function thumb(a){return path(a)+'?miniatura='+version(a);}
var pics=media().filter(function(a){return a.className=='i';});
var key='tarvelo.vista',sw=null;
function stored(){try{return localStorage.getItem(key);}catch(e){return null;}}
function grid(on){
  ul.classList.toggle('g',on);
  if(sw){sw.firstChild.textContent=sw.title=on?'Ver como lista':'Ver como cuadrícula';sw.setAttribute('aria-pressed',on?'true':'false');}
  if(!on)return;
  pics.forEach(function(a){
    if(a.querySelector('img')||!thumbable.test(path(a)))return;
    var im=document.createElement('img');im.alt='';im.loading='lazy';im.decoding='async';
    im.onload=function(){a.classList.add('k');};
    // A busy server asks to come back (503): twice, a little later; a picture it cannot show stays an icon.
    var tries=0;
    im.onerror=function(){
      if(++tries<3){setTimeout(function(){im.setAttribute('src',thumb(a)+'&otra='+tries);},1500*tries);return;}
      im.remove();a.classList.remove('k');
    };
    im.setAttribute('src',thumb(a));a.prepend(im);
  });
}
// The switch ends the row of the order: on a phone an icon only, so the row stays one.
if(pics.length&&bar){
  sw=document.createElement('button');sw.type='button';sw.id='gs';sw.appendChild(document.createElement('span'));bar.appendChild(sw);
  var files=ul.querySelectorAll('a[href]:not(.d)').length,was=stored();
  grid(was?was=='cuadricula':pics.length*2>=files);
  sw.onclick=function(){var on=!ul.classList.contains('g');grid(on);try{localStorage.setItem(key,on?'cuadricula':'lista');}catch(e){}};
}

var gv=document.createElement('div'),list=[],at=-1,pushed=false;
gv.id='gv';gv.hidden=true;gv.setAttribute('role','dialog');gv.setAttribute('aria-modal','true');gv.setAttribute('aria-label','Visor');
gv.innerHTML='<div class="st"></div><div class="bar"><span class="nm"></span><span class="ix"></span>'+
  '<a class="dl" download>Descargar</a><button type="button" class="x" aria-label="Cerrar">✕</button></div>'+
  '<button type="button" class="pv" aria-label="Anterior">‹</button><button type="button" class="nx" aria-label="Siguiente">›</button>';
document.body.appendChild(gv);
var st=gv.querySelector('.st'),nm=gv.querySelector('.nm'),ix=gv.querySelector('.ix'),dl=gv.querySelector('.dl');
function source(a){return showable.test(path(a))?path(a):thumb(a);}
function show(i){
  if(!list.length)return;
  at=(i+list.length)%list.length;var a=list[at],el;
  if(a.className=='v'){el=document.createElement('video');el.controls=true;el.autoplay=true;el.setAttribute('playsinline','');}
  else if(a.className=='a'){el=document.createElement('audio');el.controls=true;el.autoplay=true;}
  else{el=document.createElement('img');el.alt=label(a);}
  el.setAttribute('src',a.className=='i'?source(a):path(a));
  st.replaceChildren(el);
  nm.textContent=label(a);ix.textContent=(at+1)+' / '+list.length;
  dl.href=path(a);dl.setAttribute('download',label(a));
  // The neighbours' pictures are on their way before the swipe.
  [at+1,at-1].forEach(function(j){var b=list[(j+list.length)%list.length];if(b.className=='i')(new Image()).setAttribute('src',source(b));});
}
function open(a){
  list=media();show(list.indexOf(a));gv.hidden=false;document.body.style.overflow='hidden';
  if(!pushed){history.pushState({visor:1},'');pushed=true;}
}
function close(){if(gv.hidden)return;gv.hidden=true;st.replaceChildren();document.body.style.overflow='';}
gv.querySelector('.x').onclick=function(){if(pushed)history.back();else close();};
gv.querySelector('.pv').onclick=function(){show(at-1);};
gv.querySelector('.nx').onclick=function(){show(at+1);};
window.addEventListener('popstate',function(){pushed=false;close();});
ul.addEventListener('click',function(e){
  if(e.defaultPrevented||e.button||e.ctrlKey||e.metaKey||e.shiftKey||e.altKey)return;
  var a=e.target.closest('a.i,a.v,a.a');if(!a||!ul.contains(a))return;
  e.preventDefault();open(a);
});
document.addEventListener('keydown',function(e){
  if(gv.hidden)return;
  if(e.key=='ArrowRight'){show(at+1);e.preventDefault();}
  else if(e.key=='ArrowLeft'){show(at-1);e.preventDefault();}
  else if(e.key=='Escape'){gv.querySelector('.x').click();e.preventDefault();}
});
// A swipe: mostly sideways and far enough to be meant.
var x0=null,y0=0;
gv.addEventListener('touchstart',function(e){if(e.touches.length==1){x0=e.touches[0].clientX;y0=e.touches[0].clientY;}else x0=null;},{passive:true});
gv.addEventListener('touchend',function(e){
  if(x0==null)return;var t=e.changedTouches[0],dx=t.clientX-x0,dy=t.clientY-y0;x0=null;
  if(Math.abs(dx)>50&&Math.abs(dx)>Math.abs(dy)*1.5)show(dx<0?at+1:at-1);
});
})();
</script>)";

} // namespace

// The view points into a literal that lives as long as the program, so callers may keep it or send
// it from several threads without a copy. The script runs as soon as the browser reaches it, which
// is why the rows must already stand above it: placed earlier, it would find no list and stop.
// Opening the viewer pushes a single history entry, guarded by `pushed`, and the close button only
// steps back; the popstate handler then hides the viewer and empties it, which also ends playback.
// Storage calls are wrapped because a browser may refuse them, and the choice then lasts only for
// the page.
std::string_view GalleryPart() { return Gallery; }
