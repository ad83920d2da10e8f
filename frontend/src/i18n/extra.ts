// Texts of this frontend beyond the product's dictionaries: names that only
// assistive technology reads, the title of the export's save dialog, the
// quality and retention choices, the viewer's dropped frames and the question
// before the audit log is cleared.
// Same keys in both languages.

export const ExtraTexts: Record<"en" | "tr", Record<string, Record<string, string>>> = {
  en: {
    a11y: {
      close: "Close",
      back: "Back",
      remove: "Remove",
      closeSession: "Close session",
    },
    export: {
      saveTitle: "Export audit log",
    },
    quality: {
      auto: "Auto",
      ultra: "Ultra",
      high: "High",
      medium: "Medium",
      low: "Low",
      emergency: "Emergency",
    },
    figures: {
      dropped: "{n} drop",
    },
    retention: {
      days: "{n} days",
      year: "1 year",
    },
    auditClear: {
      askOne: "Delete the one audit record? This cannot be undone.",
      askMany: "Delete all {count} audit records? This cannot be undone.",
      confirm: "Delete",
    },
  },
  tr: {
    a11y: {
      close: "Kapat",
      back: "Geri",
      remove: "Kaldır",
      closeSession: "Oturumu kapat",
    },
    export: {
      saveTitle: "Denetim günlüğünü dışa aktar",
    },
    quality: {
      auto: "Otomatik",
      ultra: "Ultra",
      high: "Yüksek",
      medium: "Orta",
      low: "Düşük",
      emergency: "Acil",
    },
    figures: {
      dropped: "{n} kayıp",
    },
    retention: {
      days: "{n} gün",
      year: "1 yıl",
    },
    auditClear: {
      askOne: "Tek denetim kaydı silinsin mi? Bu geri alınamaz.",
      askMany: "{count} denetim kaydının tümü silinsin mi? Bu geri alınamaz.",
      confirm: "Sil",
    },
  },
};
