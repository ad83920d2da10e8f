import { Translations, type Dictionary } from "./dictionaries";
import { ExtraTexts } from "./extra";
import { WordTexts } from "./words";

export type TranslateParams = Record<string, string | number>;
export type TFunction = (key: string, params?: TranslateParams) => string;

const own = (obj: object, key: string) => Object.prototype.hasOwnProperty.call(obj, key);

function lookup(dict: Dictionary | undefined, key: string): string {
  if (!dict) return key;
  let value: unknown = dict;
  for (const part of key.split(".")) {
    if (value === null || typeof value !== "object" || !own(value, part)) return key;
    value = (value as Record<string, unknown>)[part];
  }
  return typeof value === "string" ? value : key;
}

function fill(text: string, params?: TranslateParams): string {
  if (!params) return text;
  let out = text;
  for (const [name, value] of Object.entries(params)) {
    out = out.split(`{${name}}`).join(String(value));
  }
  return out;
}

// Builds the lookup for one language. A language without a dictionary, a
// missing key and a key naming a section all come back as the key itself.
export function makeT(language: string): TFunction {
  const dict = own(Translations, language) ? Translations[language as keyof typeof Translations] : undefined;
  const extra = own(ExtraTexts, language) ? ExtraTexts[language as keyof typeof ExtraTexts] : undefined;
  const words = own(WordTexts, language) ? WordTexts[language as keyof typeof WordTexts] : undefined;
  return (key, params) => {
    let text = lookup(dict, key);
    if (text === key && extra) text = lookup(extra, key);
    if (text === key && words) text = lookup(words, key);
    return fill(text, params);
  };
}

// A quality's name (a preset such as "high", or "Auto") in the language of
// `t`; a name it does not know stays as it is.
export function qualityLabel(t: TFunction, name: string): string {
  const key = `quality.${name.toLowerCase()}`;
  const text = t(key);
  return text === key ? name : text;
}
