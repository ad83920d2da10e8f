// Texts of this frontend beyond the product's dictionaries: names that only
// assistive technology reads, the title of the export's save dialog, the
// quality and retention choices, the viewer's dropped frames, the question
// before the audit log is cleared, and the tooltips and accessible names of
// the viewer's toolbar and a few other controls, the desktop notifications
// and the recovery page.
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
    toolbarTips: {
      files: "File Transfer (Ctrl+Shift+F)",
      chat: "Chat (Ctrl+Shift+M)",
      pause: "Pause (Ctrl+Shift+P)",
      resume: "Resume (Ctrl+Shift+P)",
      startRecording: "Start Recording",
      stopRecording: "Stop Recording",
      graph: "Quality Graph",
      fullscreen: "Fullscreen (F11)",
      exitFullscreen: "Exit Fullscreen (F11)",
    },
    names: {
      viewerToolbar: "Viewer toolbar",
      sessionControls: "Session controls",
      remoteScreen: "Remote desktop screen",
      management: "Management",
      relayed: "Connection goes through relay server",
      revokeTrust: "Revoke trust",
    },
    notices: {
      connected: "Connected",
      viewerConnected: "Viewer connected from {address}",
      connectedToHost: "Connected to host at {address}",
      disconnected: "Disconnected",
      sessionEnded: "Remote session ended",
      verifyIdentity: "Verify Identity",
      fingerprint: "Fingerprint: {fingerprint}...",
    },
    recovery: {
      title: "Something went wrong",
      unexpected: "An unexpected error occurred",
      retry: "Try Again",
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
    toolbarTips: {
      files: "Dosya Aktarımı (Ctrl+Shift+F)",
      chat: "Sohbet (Ctrl+Shift+M)",
      pause: "Duraklat (Ctrl+Shift+P)",
      resume: "Sürdür (Ctrl+Shift+P)",
      startRecording: "Kaydı Başlat",
      stopRecording: "Kaydı Durdur",
      graph: "Kalite Grafiği",
      fullscreen: "Tam Ekran (F11)",
      exitFullscreen: "Tam Ekrandan Çık (F11)",
    },
    names: {
      viewerToolbar: "İzleyici araç çubuğu",
      sessionControls: "Oturum denetimleri",
      remoteScreen: "Uzak masaüstü ekranı",
      management: "Yönetim",
      relayed: "Bağlantı aktarıcı sunucu üzerinden geçiyor",
      revokeTrust: "Güveni kaldır",
    },
    notices: {
      connected: "Bağlandı",
      viewerConnected: "İzleyici {address} adresinden bağlandı",
      connectedToHost: "{address} adresindeki ana bilgisayara bağlanıldı",
      disconnected: "Bağlantı kesildi",
      sessionEnded: "Uzak oturum sona erdi",
      verifyIdentity: "Kimliği Doğrula",
      fingerprint: "Parmak izi: {fingerprint}...",
    },
    recovery: {
      title: "Bir şeyler ters gitti",
      unexpected: "Beklenmeyen bir hata oluştu",
      retry: "Tekrar Dene",
    },
  },
};
