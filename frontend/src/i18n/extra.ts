// Texts of this frontend beyond the product's dictionaries: names that only
// assistive technology reads, the titles of the export's save dialog and of the
// file chooser of a file to send, the quality and retention choices, the
// viewer's dropped frames, the question before the audit log is cleared, the
// tooltips and accessible names of the viewer's toolbar and a few other
// controls, the desktop notifications, the recovery page, the audio switch's
// word for a host whose audio capture could not start, what both sides say of
// a shared window that cannot be shown, the viewer's words on why its
// session ended, what either side reads when the other gave up at the
// fingerprint check, and why the settings were not saved.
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
    sendDialog: {
      title: "Select file to send",
    },
    session: {
      audioUnavailable: "Unavailable",
      windowHidden: "The shared window is closed or hidden",
      windowOffScreen: "The shared window is off the screen",
      remoteWindowHidden: "The host's shared window is closed or hidden",
      remoteWindowOffScreen: "The host's shared window is off its screen",
    },
    sessionEnd: {
      kicked: "The host ended the session and removed you from it.",
      hostStopped: "The host ended the session: it stopped hosting.",
      hostEnded: "The host ended the session.",
      streamFailed: "The session ended because a stream failed.",
    },
    fpEnded: {
      viewerLeft: "The viewer cancelled the connection before you answered.",
      hostRefused: "The host declined the connection.",
      hostStopped: "The host stopped hosting before the connection was accepted.",
      hostClosed: "The host closed the connection before it was accepted.",
      connectionLost: "The connection to the host was lost before it was accepted.",
    },
    settingsCheck: {
      notSaved: "Nothing was saved.",
      outOfRange: "{field} must be a whole number from {min} to {max}.",
      saveFailed: "The settings could not be saved. Your changes are kept; try again.",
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
    sendDialog: {
      title: "Gönderilecek dosyayı seçin",
    },
    session: {
      audioUnavailable: "Kullanılamıyor",
      windowHidden: "Paylaşılan pencere kapalı ya da gizli",
      windowOffScreen: "Paylaşılan pencere ekranın dışında",
      remoteWindowHidden: "Karşı tarafın paylaştığı pencere kapalı ya da gizli",
      remoteWindowOffScreen: "Karşı tarafın paylaştığı pencere ekranının dışında",
    },
    sessionEnd: {
      kicked: "Ana bilgisayar oturumu sonlandırdı ve sizi oturumdan çıkardı.",
      hostStopped: "Ana bilgisayar oturumu sonlandırdı: barındırmayı durdurdu.",
      hostEnded: "Ana bilgisayar oturumu sonlandırdı.",
      streamFailed: "Bir veri akışı başarısız olduğu için oturum sona erdi.",
    },
    fpEnded: {
      viewerLeft: "İzleyici, siz yanıt vermeden bağlantıyı iptal etti.",
      hostRefused: "Ana bilgisayar bağlantıyı reddetti.",
      hostStopped: "Ana bilgisayar, bağlantı kabul edilmeden barındırmayı durdurdu.",
      hostClosed: "Ana bilgisayar, bağlantı kabul edilmeden bağlantıyı kapattı.",
      connectionLost: "Ana bilgisayarla bağlantı, kabul edilmeden koptu.",
    },
    settingsCheck: {
      notSaved: "Hiçbir şey kaydedilmedi.",
      outOfRange: "{field} {min} ile {max} arasında bir tam sayı olmalıdır.",
      saveFailed: "Ayarlar kaydedilemedi. Değişiklikleriniz duruyor; yeniden deneyin.",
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
