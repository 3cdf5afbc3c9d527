// The browsing page's photo gallery: a grid view beside the list (the choice is remembered),
// whose tiles show the server's thumbnails (FILE_URL?thumb) as they scroll into view, a video's
// poster with a play mark; and the viewer's pictures: the preview size first (?thumb=preview),
// the original on demand ("Full size", a double click or tap, or zooming in), next and previous
// by swiping, pinch-zoom and dragging on a touch screen, and a slideshow. mx-browse.js calls
// MXGallery.render after each rendering and MXGallery.image for a picture of the viewer, and
// gives what they need through MXBrowse.
"use strict";

var MXGallery = (function () {
  var t = MX.t, $ = MX.$, el = MX.el;

  MX.addTexts({
    en: {
      galleryShowAs: "Show as", galleryList: "List", galleryGrid: "Grid", galleryFull: "Full size",
      gallerySlideshow: "Slideshow", gallerySlideshowStop: "Stop slideshow", galleryVideo: "Video",
      galleryItems: "Files of this folder"
    },
    fr: {
      galleryShowAs: "Afficher en", galleryList: "Liste", galleryGrid: "Grille", galleryFull: "Taille réelle",
      gallerySlideshow: "Diaporama", gallerySlideshowStop: "Arrêter le diaporama", galleryVideo: "Vidéo",
      galleryItems: "Fichiers de ce dossier"
    }
  });

  // What the server makes thumbnails of (web/files/Thumbnail.cpp), and which of them are videos.
  var THUMBS = /\.(jpe?g|jpe|png|gif|webp|tiff?|heic|heif|avif|pdf|mp4|m4v|mov|webm|mkv|avi|3gp)$/i;
  var VIDEOS = /\.(mp4|m4v|mov|webm|mkv|avi|3gp)$/i;
  var SLIDE_MS = 4000;

  var mode = localStorage.getItem("mx-view") === "grid" ? "grid" : "list";
  var grid = null, switcher = null, observer = null;

  // --- The grid ------------------------------------------------------------------------------

  function setup() {
    if (grid) { return; }
    grid = el("ul", { className: "grid", id: "grid", hidden: true });
    grid.setAttribute("aria-label", t("galleryItems"));
    $("listing").parentNode.insertBefore(grid, $("listing").nextSibling);
    var list = el("button", { type: "button", className: "secondary", id: "view-list" }, t("galleryList"));
    var tiles = el("button", { type: "button", className: "secondary", id: "view-grid" }, t("galleryGrid"));
    switcher = el("span", { className: "switch", attrs: { role: "group", "aria-label": t("galleryShowAs") } }, list,
      tiles);
    $("filter").parentNode.insertBefore(switcher, $("filter").nextSibling);
    list.addEventListener("click", function () { choose("list"); });
    tiles.addEventListener("click", function () { choose("grid"); });
    // Thumbnails are asked for as their tiles come near the screen; one that leaves it before
    // its picture came is let go (the server drops a job whose client has gone).
    observer = new IntersectionObserver(function (changes) {
      changes.forEach(function (change) {
        var img = change.target;
        if (change.isIntersecting) {
          if (!img.getAttribute("src")) { img.src = img.dataset.src; }
        } else if (!img.complete && img.getAttribute("src")) {
          img.removeAttribute("src");
        }
      });
    }, { rootMargin: "300px 0px" });
    grid.addEventListener("click", function (ev) {
      var link = ev.target.closest("a.tile");
      if (!link || link.dataset.view !== "1") { return; }
      ev.preventDefault();
      MXBrowse.openViewer(Number(link.dataset.index));
    });
  }

  function choose(chosen) {
    mode = chosen;
    localStorage.setItem("mx-view", mode);
    render();
  }

  function tile(entry, index) {
    var kind = MXBrowse.kindOf(entry);
    var link = el("a", { className: "tile" });
    link.dataset.index = String(index);
    if (entry.folder) {
      link.href = MXBrowse.folderHash(entry);
    } else {
      link.href = MXBrowse.urlOf(entry);
      if (kind === "image" || kind === "video") { link.dataset.view = "1"; }
      else if (kind === "file") { link.setAttribute("download", entry.name); }
    }
    var face = el("span", { className: "face" });
    if (!entry.folder && THUMBS.test(entry.name)) {
      var img = el("img", { alt: "", decoding: "async" });
      img.dataset.src = MXBrowse.urlOf(entry) + "?thumb";
      // No thumbnail (a file that cannot be decoded): the kind's icon instead.
      img.addEventListener("error", function () { face.classList.add("none"); img.remove(); });
      face.appendChild(img);
      observer.observe(img);
      if (VIDEOS.test(entry.name)) {
        face.appendChild(el("span", { className: "play", attrs: { "aria-hidden": "true" } }));
        link.setAttribute("aria-label", t("galleryVideo") + ": " + entry.name);
      }
    }
    face.appendChild(MXBrowse.icon(kind));
    link.appendChild(face);
    link.appendChild(el("span", { className: "label" }, entry.name));
    return el("li", null, link);
  }

  function render() {
    setup();
    $("view-list").setAttribute("aria-pressed", String(mode === "list"));
    $("view-grid").setAttribute("aria-pressed", String(mode === "grid"));
    var shown = MXBrowse.shown();
    $("listing").hidden = mode === "grid";
    grid.hidden = mode !== "grid" || shown.length === 0;
    observer.disconnect();
    grid.textContent = "";
    if (mode !== "grid") { return; }
    var items = document.createDocumentFragment();
    shown.forEach(function (entry, index) { items.appendChild(tile(entry, index)); });
    grid.appendChild(items);
  }

  // --- The viewer's pictures ------------------------------------------------------------------

  var slideTimer = null;
  var gesture = { pointers: {}, scale: 1, x: 0, y: 0 };

  function viewerSetup() {
    if ($("view-full")) { return; }
    var full = el("button", { type: "button", className: "secondary", id: "view-full" }, t("galleryFull"));
    var slides = el("button", { type: "button", className: "secondary", id: "view-slides" }, t("gallerySlideshow"));
    slides.setAttribute("aria-pressed", "false");
    $("view-download").parentNode.insertBefore(full, $("view-download"));
    $("view-download").parentNode.insertBefore(slides, $("view-download"));
    full.addEventListener("click", function () { var img = current(); if (img) { showFull(img); } });
    slides.addEventListener("click", function () { slideshow(slideTimer === null); });
    $("viewer").addEventListener("close", function () { slideshow(false); });
    var body = $("view-body");
    body.addEventListener("dblclick", function (ev) {
      var img = current();
      if (img && ev.target === img) { zoom(img, gesture.scale > 1 ? 1 : 2, 0, 0); }
    });
    body.addEventListener("pointerdown", pointerDown);
    body.addEventListener("pointermove", pointerMove);
    body.addEventListener("pointerup", pointerUp);
    body.addEventListener("pointercancel", pointerUp);
  }

  function current() { return $("view-body").querySelector("img.picture"); }

  function showFull(img) {
    if (img.dataset.state === "full") { return; }
    img.dataset.state = "full";
    img.src = img.dataset.full;
    $("view-full").hidden = true;
  }

  function zoom(img, scale, x, y) {
    gesture.scale = Math.max(1, Math.min(6, scale));
    if (gesture.scale === 1) { x = 0; y = 0; }
    gesture.x = x;
    gesture.y = y;
    img.style.transform = gesture.scale === 1 ? "" :
      "translate(" + x + "px, " + y + "px) scale(" + gesture.scale + ")";
    img.classList.toggle("zoomed", gesture.scale > 1);
    // The zoomed picture is moved by dragging, not by scrolling its box.
    $("view-body").classList.toggle("zooming", gesture.scale > 1);
    // Zoomed in, the preview's pixels would show: the original takes its place.
    if (gesture.scale > 1.1) { showFull(img); }
  }

  function distance(points) {
    return Math.hypot(points[0].x - points[1].x, points[0].y - points[1].y);
  }

  function pointerDown(ev) {
    var img = current();
    if (!img || ev.pointerType === "mouse") { return; }
    gesture.pointers[ev.pointerId] = { x: ev.clientX, y: ev.clientY, x0: ev.clientX, y0: ev.clientY };
    var points = Object.values(gesture.pointers);
    if (points.length === 2) { gesture.pinch = { d: distance(points), scale: gesture.scale }; }
    gesture.start = { x: gesture.x, y: gesture.y };
  }

  function pointerMove(ev) {
    var p = gesture.pointers[ev.pointerId];
    var img = current();
    if (!p || !img) { return; }
    p.x = ev.clientX;
    p.y = ev.clientY;
    var points = Object.values(gesture.pointers);
    if (points.length === 2 && gesture.pinch && gesture.pinch.d > 0) {
      zoom(img, gesture.pinch.scale * distance(points) / gesture.pinch.d, gesture.x, gesture.y);
    } else if (points.length === 1 && gesture.scale > 1) {
      zoom(img, gesture.scale, gesture.start.x + p.x - p.x0, gesture.start.y + p.y - p.y0);
    }
  }

  function pointerUp(ev) {
    var p = gesture.pointers[ev.pointerId];
    if (!p) { return; }
    delete gesture.pointers[ev.pointerId];
    var left = Object.keys(gesture.pointers).length;
    if (left < 2) { gesture.pinch = null; }
    // A swipe: one finger, not zoomed in, mostly sideways.
    var dx = p.x - p.x0, dy = p.y - p.y0;
    if (left === 0 && gesture.scale === 1 && Math.abs(dx) > 50 && Math.abs(dx) > 1.5 * Math.abs(dy)) {
      MXBrowse.step(dx < 0 ? 1 : -1);
    }
  }

  function slideshow(on) {
    if (slideTimer !== null) { clearInterval(slideTimer); slideTimer = null; }
    if (on) { slideTimer = setInterval(function () { MXBrowse.step(1); }, SLIDE_MS); }
    var button = $("view-slides");
    if (button) {
      button.textContent = t(on ? "gallerySlideshowStop" : "gallerySlideshow");
      button.setAttribute("aria-pressed", String(on));
    }
  }

  // The picture entry of the viewer, into body: its preview first.
  function image(body, entry, url) {
    viewerSetup();
    gesture.pointers = {};
    gesture.scale = 1;
    gesture.x = gesture.y = 0;
    body.classList.remove("zooming");
    var img = el("img", { alt: entry.name, className: "picture" });
    img.dataset.full = url;
    var previewed = THUMBS.test(entry.name);
    // An animated GIF or an SVG drawing is shown as it is: a preview would be a still picture.
    if (previewed && !/\.(gif|svg)$/i.test(entry.name)) {
      img.src = url + "?thumb=preview";
      img.dataset.state = "preview";
      // No preview (the server makes none of it): the original.
      img.addEventListener("error", function () { showFull(img); }, { once: true });
      $("view-full").hidden = false;
    } else {
      img.src = url;
      img.dataset.state = "full";
      $("view-full").hidden = true;
    }
    $("view-slides").hidden = MXBrowse.viewCount() < 2;
    body.appendChild(img);
  }

  return { render: render, image: image };
})();
