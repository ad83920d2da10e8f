// What a page shows as text, examined as a person reads it: every text that
// is cut off where it stands, every text whose contrast against what lies
// behind it (read from the rendered pixels) is below WCAG AA's 4.5:1, and
// every text the frontend wrote in another language than the chosen one,
// its tooltips, accessible names and placeholders included.
import type { Page } from "playwright-core";
import { Translations } from "../../src/i18n/dictionaries";
import { ExtraTexts } from "../../src/i18n/extra";

export interface Finding {
  kind: "cut" | "contrast" | "english" | "lang";
  text: string;
  where: string;
  detail: string;
}

// Runs in the page before it starts: keeps every piece of data the backend
// (the fake) hands the page in answers and events (names, file names,
// addresses, messages people wrote), which the page shows as they come. Not
// kept: its refusals and the fields it words in English (error texts, why a
// session or transfer ended, peer labels, audit kinds and details), which the
// page words from its catalogue.
export const TRACK_BACKEND_TEXTS = String.raw`(() => {
  const seen = new Set();
  window.__vzrBackendTexts = seen;
  const WORDED = new Set(["message", "reason", "end_detail", "details", "event_type", "label", "remote_addr", "target", "id"]);
  const walk = (v, depth) => {
    if (v === null || v === undefined || depth > 10) return;
    if (typeof v === "string") { seen.add(v); return; }
    if (Array.isArray(v)) { for (const x of v) walk(x, depth + 1); return; }
    if (typeof v === "object") for (const [k, x] of Object.entries(v)) if (!WORDED.has(k)) walk(x, depth + 1);
  };
  const fake = window.__VZR_FAKE__;
  const shell = window.__VZR_SHELL__;
  const invoke = shell.invoke;
  shell.invoke = (cmd, args) => invoke(cmd, args).then((v) => { walk(v, 0); return v; });
  const emit = fake.emit.bind(fake);
  fake.emit = (event, payload) => { walk(payload, 0); return emit(event, payload); };
})();`;

// In the page: every text a person sees, with its place, colour and whether
// it is cut off. Marks gradient-filled texts, then hides all text so that a
// screenshot shows only what lies behind it.
const COLLECT = String.raw`(async () => {
  // What a person reads is the screen at rest: opening and closing
  // animations run to their end first (endless ones, a pulsing dot, do not).
  await Promise.all(document.getAnimations().filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {})));
  const items = [];
  const vw = innerWidth, vh = innerHeight;
  const describe = (el) => {
    const parts = [];
    for (let e = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
      const id = e.getAttribute("data-testid");
      parts.unshift(e.tagName.toLowerCase() + (id ? "[" + id + "]" : ""));
    }
    return parts.join(">");
  };
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(/[ ,\/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const opacityOf = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  // A disabled control's text is exempt from the contrast rule.
  const disabled = (el) => !!el.closest("button:disabled, input:disabled, select:disabled, textarea:disabled, fieldset:disabled, [aria-disabled=true]");
  // The text's fill: its colour, or the colours of a gradient clipped to it.
  const fills = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.webkitBackgroundClip === "text" || cs.backgroundClip === "text") {
        e.setAttribute("data-vzr-fill", "");
        return (cs.backgroundImage.match(/rgba?\([^)]+\)/g) || []).map(parse).filter(Boolean);
      }
    }
    const c = parse(getComputedStyle(el).color);
    return c ? [c] : [];
  };
  // Why a box at rect is cut off inside el, or null.
  // A text cut with an ellipsis is whole where its element (or one around
  // it) names it in full for the pointer.
  const namedInFull = (el, text) => { const t = el.closest("[title]"); return !!t && t.getAttribute("title").includes(text); };
  const cutOff = (el, r, text) => {
    if (r.left < -1 || r.right > vw + 1) return "beyond the window's side";
    // Vertically, what a scrolling box holds is reachable: from there on its
    // own box is what must fit.
    let v = { top: r.top, bottom: r.bottom };
    for (let a = el; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
      const cs = getComputedStyle(a);
      const b = a.getBoundingClientRect();
      const left = b.left + a.clientLeft, top = b.top + a.clientTop;
      const right = left + a.clientWidth, bottom = top + a.clientHeight;
      if (cs.overflowX !== "visible" && (r.left < left - 1 || r.right > right + 1) && !(cs.textOverflow === "ellipsis" && namedInFull(a, text)))
        return "cut at the side of " + describe(a);
      if ((cs.overflowY === "hidden" || cs.overflowY === "clip") && (v.top < top - 1 || v.bottom > bottom + 1))
        return "cut at the top or bottom of " + describe(a);
      if (cs.overflowY === "auto" || cs.overflowY === "scroll") v = { top: Math.max(v.top, top), bottom: Math.min(v.bottom, bottom) };
    }
    if (v.top < -1 || v.bottom > vh + 1) return "beyond the window's bottom, where nothing scrolls";
    return null;
  };
  // Text under a modal dialog's backdrop (or anything else lying over it) is
  // not what a person reads now.
  // A notice that lies over the page for a moment ([data-overlay], the host's file offer)
  // covers whatever it or its shadow overlaps, also in part.
  // (One drawn as "display: contents" has the box of its content.)
  const boxOf = (o) => (getComputedStyle(o).display === "contents" && o.firstElementChild ? boxOf(o.firstElementChild) : o.getBoundingClientRect());
  // Its shadow reaches some way beyond its box.
  const SHADOW = 32;
  const overlays = [...document.querySelectorAll("[data-overlay]")].map((o) => {
    const r = boxOf(o);
    return [o, { left: r.left - SHADOW, right: r.right + SHADOW, top: r.top - SHADOW, bottom: r.bottom + SHADOW }];
  });
  const covered = (el, rects) => {
    const r = rects[0];
    for (const [o, b] of overlays)
      if (!o.contains(el) && rects.some((q) => q.left < b.right && q.right > b.left && q.top < b.bottom && q.bottom > b.top)) return true;
    const x = Math.min(vw - 1, Math.max(0, r.left + r.width / 2)), y = Math.min(vh - 1, Math.max(0, r.top + r.height / 2));
    if (r.bottom < 0 || r.top > vh || r.right < 0 || r.left > vw) return false;
    const hit = document.elementFromPoint(x, y);
    return !!hit && !el.contains(hit) && !hit.contains(el);
  };
  const shown = (el) => el.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.replace(/\s+/g, " ").trim();
    const el = n.parentElement;
    if (!text || !el || el.closest("script, style, option, title, svg")) continue;
    if (!shown(el)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
    if (rects.length === 0) continue;
    if (covered(el, rects)) continue;
    let cut = null;
    for (const r of rects) if (!cut) cut = cutOff(el, r, text);
    items.push({ text, where: describe(el), rects: rects.map((r) => [r.left, r.top, r.width, r.height]), fills: fills(el), opacity: opacityOf(el), exempt: disabled(el) || !/[\p{L}\p{N}]/u.test(text), cut });
  }
  // Field values and the chosen entries of lists are texts too.
  for (const el of document.querySelectorAll("input, textarea, select")) {
    if (!shown(el) || covered(el, [el.getBoundingClientRect()]) || el.type === "checkbox" || el.type === "radio" || el.type === "range" || el.type === "hidden") continue;
    const value = el.tagName === "SELECT" ? (el.selectedOptions[0]?.textContent ?? "") : el.value;
    const text = value.replace(/\s+/g, " ").trim();
    const b = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    const pl = parseFloat(cs.paddingLeft) + el.clientLeft, pt = parseFloat(cs.paddingTop) + el.clientTop;
    const rect = [b.left + pl, b.top + pt, Math.max(1, el.clientWidth - pl - parseFloat(cs.paddingRight)), Math.max(1, el.clientHeight - pt - parseFloat(cs.paddingBottom))];
    if (text) {
      let cut = cutOff(el, b, text);
      if (!cut && el.tagName !== "SELECT" && el.scrollWidth > el.clientWidth + 1) cut = "longer than its field";
      if (!cut && el.tagName === "SELECT") {
        const probe = document.createElement("span");
        probe.style.cssText = "position:fixed;visibility:hidden;white-space:pre;font:" + cs.font;
        probe.textContent = text;
        document.body.appendChild(probe);
        // The list's arrow takes about 20 px of its right side.
        if (probe.getBoundingClientRect().width > rect[2] - 16) cut = "longer than its list";
        probe.remove();
      }
      items.push({ text, where: describe(el), rects: [rect], fills: fills(el), opacity: opacityOf(el), exempt: disabled(el), cut });
    } else if (el.placeholder) {
      items.push({ text: el.placeholder.trim(), where: describe(el) + " (placeholder)", rects: [], fills: [], opacity: 1, exempt: true, cut: null });
    }
  }
  // What the page names for the pointer and for assistive technology:
  // tooltips, accessible names and placeholders, shown or not.
  const names = [];
  for (const el of document.querySelectorAll("[title], [aria-label], [placeholder]")) {
    if (el.closest("svg")) continue;
    for (const attr of ["title", "aria-label", "placeholder"]) {
      const text = (el.getAttribute(attr) ?? "").replace(/\s+/g, " ").trim();
      if (text) names.push({ text, where: describe(el) + " (" + attr + ")", exempt: true, cut: null });
    }
  }
  window.__vzrItems = items;
  window.__vzrNames = names;
  const style = document.createElement("style");
  style.id = "vzr-hide-text";
  style.textContent = "*, *::before, *::after, *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; caret-color: transparent !important; transition: none !important; animation: none !important; } [data-vzr-fill] { background-image: none !important; }";
  document.head.appendChild(style);
  return items.length;
})()`;

// In the page, given the screenshot without text: each text's lowest
// contrast against what lies behind it (the darkest or lightest tenth of the
// pixels under it left aside, as anti-aliased edges and thin lines are),
// then the page as it was.
const MEASURE = String.raw`(async (png) => {
  const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
  const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
  const canvas = document.createElement("canvas");
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  ctx.drawImage(bitmap, 0, 0);
  const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  const lin = (c) => { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  const lum = (r, g, b) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  const out = [];
  for (const it of window.__vzrItems) {
    if (it.exempt || it.fills.length === 0) { out.push(null); continue; }
    const ratios = [];
    let bgSum = [0, 0, 0], bgN = 0;
    for (const [x0, y0, w, h] of it.rects) {
      const step = Math.max(1, Math.floor(Math.min(w, h) / 8));
      for (let y = Math.max(0, Math.floor(y0)); y < Math.min(canvas.height, y0 + h); y += step)
        for (let x = Math.max(0, Math.floor(x0)); x < Math.min(canvas.width, x0 + w); x += step) {
          const i = (y * canvas.width + x) * 4;
          const bg = [data[i], data[i + 1], data[i + 2]];
          bgSum = bgSum.map((s, k) => s + bg[k]);
          bgN++;
          const lb = lum(...bg);
          let worst = Infinity;
          for (const [r, g, b, a0] of it.fills) {
            const a = a0 * it.opacity;
            const lf = lum(r * a + bg[0] * (1 - a), g * a + bg[1] * (1 - a), b * a + bg[2] * (1 - a));
            worst = Math.min(worst, (Math.max(lf, lb) + 0.05) / (Math.min(lf, lb) + 0.05));
          }
          ratios.push(worst);
        }
    }
    if (ratios.length === 0) { out.push(null); continue; }
    ratios.sort((a, b) => a - b);
    const ratio = ratios[Math.floor(ratios.length * 0.1)];
    out.push({ ratio, fill: it.fills[0], bg: bgSum.map((s) => Math.round(s / bgN)) });
  }
  document.getElementById("vzr-hide-text")?.remove();
  for (const e of document.querySelectorAll("[data-vzr-fill]")) e.removeAttribute("data-vzr-fill");
  return out;
})`;

interface Item {
  text: string;
  where: string;
  exempt: boolean;
  cut: string | null;
}

// Words of the English texts that no Turkish text uses, and the few the
// frontend writes outside its dictionaries.
function englishOnlyWords(): Set<string> {
  const words = (dicts: object[]) => {
    const out = new Set<string>();
    const walk = (v: unknown) => {
      if (typeof v === "string") for (const w of v.match(/\p{L}+/gu) ?? []) out.add(w.toLocaleLowerCase("en"));
      else if (v && typeof v === "object") Object.values(v).forEach(walk);
    };
    dicts.forEach(walk);
    return out;
  };
  const en = words([Translations.en, ExtraTexts.en]);
  for (const w of ["drop", "ago", "just", "now", "chunks", "enterprise", "ultra", "high", "medium", "low", "emergency", "all"]) en.add(w);
  const tr = words([Translations.tr, ExtraTexts.tr]);
  // Units and marks that stay as they are in every language.
  for (const w of ["fps", "ms", "b", "kb", "mb", "gb", "s", "x", "v"]) tr.add(w);
  // Single letters (shortcut keys, hex digits, unit marks) are no words.
  return new Set([...en].filter((w) => w.length > 1 && !tr.has(w)));
}
const ENGLISH = englishOnlyWords();

// Examines what the page shows now.
export async function examine(page: Page, language: string): Promise<Finding[]> {
  const findings: Finding[] = [];
  await page.evaluate(COLLECT);
  const items = (await page.evaluate("window.__vzrItems")) as Item[];
  const shot = (await page.screenshot({ animations: "disabled" })).toString("base64");
  const measured = (await page.evaluate(`(${MEASURE})(${JSON.stringify(shot)})`)) as ({ ratio: number; fill: number[]; bg: number[] } | null)[];
  items.forEach((it, i) => {
    if (it.cut) findings.push({ kind: "cut", text: it.text, where: it.where, detail: it.cut });
    const m = measured[i];
    if (m && m.ratio < 4.5)
      findings.push({ kind: "contrast", text: it.text, where: it.where, detail: `${m.ratio.toFixed(2)}:1, rgba(${m.fill.join(",")}) on rgb(${m.bg.join(",")})` });
  });
  // The page names its language, so that upper-case headings, hyphenation
  // and screen readers follow it; a backend detail it could not word is
  // marked as English.
  const lang = (await page.evaluate("document.documentElement.lang")) as string;
  if (lang !== language) findings.push({ kind: "lang", text: lang, where: "html", detail: `lang is "${lang}", not "${language}"` });
  if (language === "tr") {
    const backend = ((await page.evaluate("[...window.__vzrBackendTexts]")) as string[]).filter((s) => s.length >= 2).sort((a, b) => b.length - a.length);
    const names = (await page.evaluate("window.__vzrNames")) as Item[];
    for (const it of [...items, ...names]) {
      let text = it.text;
      for (const s of backend) if (text.includes(s)) text = text.split(s).join(" ");
      const english = (text.match(/\p{L}+/gu) ?? []).filter((w) => ENGLISH.has(w.toLocaleLowerCase("en")));
      if (english.length > 0) findings.push({ kind: "english", text: it.text, where: it.where, detail: english.join(" ") });
    }
  }
  return findings;
}
