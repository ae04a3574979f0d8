import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Choice } from '../formats';
import { DropDown, optionalNumberValue } from './Choices';

const SIZES_MB = [8, 10, 25, 50, 100];
const CUSTOM = 'custom';
const SIZE_CHOICES: readonly Choice[] = [
  ['Off', ''], ...SIZES_MB.map((size): Choice => [`${size} MB`, String(size)]), ['Custom…', CUSTOM],
];

/** The size a custom field's text asks for; an empty or unreadable field asks for 0, which the checks refuse. */
function typedSize(text: string): number {
  return Number(text);
}

interface FitToSizeProps {
  targetSizeMB: number | null;
  onChange: (targetSizeMB: number | null) => void;
}

/** "Fit to size": a few common limits, or "Custom…" with a field for whole megabytes. */
export function FitToSize({ targetSizeMB, onChange }: FitToSizeProps) {
  const [custom, setCustom] = useState(targetSizeMB !== null && !SIZES_MB.includes(targetSizeMB));
  const [text, setText] = useState(optionalNumberValue(targetSizeMB));
  const field = useRef<HTMLInputElement>(null);
  // Choosing "Custom…" means a number is to be typed next.
  const focusField = useRef(false);

  // A size set from elsewhere (a preset) replaces what was typed; typing itself never differs from it.
  useEffect(() => {
    if (targetSizeMB !== null && typedSize(text) === targetSizeMB) return;
    setCustom(targetSizeMB !== null && !SIZES_MB.includes(targetSizeMB));
    setText(optionalNumberValue(targetSizeMB));
  }, [targetSizeMB]);

  useLayoutEffect(() => {
    if (custom && focusField.current) field.current?.focus();
    focusField.current = false;
  }, [custom]);

  function choose(value: string): void {
    if (value === CUSTOM) {
      focusField.current = true;
      setCustom(true);
      onChange(typedSize(text));
      return;
    }
    setCustom(false);
    setText(value);
    onChange(value === '' ? null : Number(value));
  }

  function type(typed: string): void {
    setText(typed);
    onChange(typedSize(typed));
  }

  return (
    <>
      <DropDown label="Fit to size" choices={SIZE_CHOICES} value={custom ? CUSTOM : optionalNumberValue(targetSizeMB)} onChange={choose} />
      {custom && (
        <label>
          Size (MB)
          <input ref={field} type="number" min={1} max={100000} step={1} value={text} onInput={(event) => type(event.currentTarget.value)} />
        </label>
      )}
    </>
  );
}
