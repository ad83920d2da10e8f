import { createContext, useContext, useMemo, type ReactNode } from "react";
import { makeT, type TFunction } from "./translate";

export interface TranslationValue {
  language: string;
  t: TFunction;
  setLanguage: (language: "en" | "tr") => void;
}

const fallback: TranslationValue = {
  language: "en",
  t: (key) => key,
  setLanguage: () => {},
};

export const TranslationContext = createContext<TranslationValue>(fallback);

export function useTranslation(): TranslationValue {
  return useContext(TranslationContext);
}

export function TranslationProvider(props: {
  language: string;
  setLanguage: (language: "en" | "tr") => void;
  children: ReactNode;
}) {
  const { language, setLanguage, children } = props;
  const t = useMemo(() => makeT(language), [language]);
  const value = useMemo(() => ({ language, t, setLanguage }), [language, t, setLanguage]);
  return <TranslationContext.Provider value={value}>{children}</TranslationContext.Provider>;
}
