// The stand-in desktop of the "insert" scene: a text editor in front with the caret after "Dear
// Ana,", a music player playing through the built-in speakers.
export const DICTATED = ' thanks for the notes on the quaterly plan.';
export const CORRECTED = ' thanks for the notes on the quarterly plan.';
const TYPED = 'Dear Ana,';

export function editorDesktop(value = TYPED, caret = value.length) {
  return {
    frontmost: 501,
    hostBundleId: 'com.orvix.desktop',
    applications: [
      {
        pid: 501,
        bundleId: 'com.example.quill',
        name: 'Quill',
        paste: true,
        AXFocusedWindow: { element: 'window' },
        AXFocusedUIElement: { element: 'body' },
        windows: [
          {
            id: 'window',
            AXRole: 'AXWindow',
            AXTitle: 'Letter — Quill',
            children: [
              {
                id: 'body', AXRole: 'AXTextArea', AXValue: value,
                AXSelectedTextRange: { range: [caret, 0] },
              },
            ],
          },
        ],
      },
      { pid: 502, bundleId: 'com.example.music', name: 'Music' },
    ],
    audio: {
      objects: [
        { id: 1, properties: { 'dOut/glob': { u32: 41 }, 'dev#/glob': { objects: [41] } } },
        {
          id: 41,
          properties: {
            'tran/glob': { u32: 'bltn' }, 'ssrc/outp': { u32: 'ispk' }, 'slay/outp': { buffers: [2] },
            'mute/outp': { u32: 0, settable: true },
          },
        },
      ],
      processes: [
        { id: 70, pid: 502, bundleId: 'com.example.music', runningOutput: true },
        { id: 71, pid: 4000, bundleId: 'com.orvix.desktop.renderer', runningOutput: true },
      ],
      duck: {},
    },
  };
}
