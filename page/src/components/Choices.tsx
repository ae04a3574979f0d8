import { ChevronDown } from 'lucide-preact';
import type { Choice } from '../formats';

/** A drop-down's value for a number that may be unset: the empty value stands for null. */
export function optionalNumberValue(value: number | null): string {
  return value === null ? '' : String(value);
}

function optionalNumber(value: string): number | null {
  return value === '' ? null : Number(value);
}

interface DropDownProps {
  label: string;
  choices: readonly Choice[];
  value: string;
  onChange: (value: string) => void;
}

export function DropDown({ label, choices, value, onChange }: DropDownProps) {
  return (
    <label>
      {label}
      <select value={value} onChange={(event) => onChange(event.currentTarget.value)}>
        {choices.map(([text, choice]) => <option key={choice} value={choice}>{text}</option>)}
      </select>
      <ChevronDown />
    </label>
  );
}

interface NumberDropDownProps {
  label: string;
  /** The empty choice value stands for null. */
  choices: readonly Choice[];
  value: number | null;
  onChange: (value: number | null) => void;
}

/** A drop-down over numbers, one of which may be "unset". */
export function NumberDropDown({ label, choices, value, onChange }: NumberDropDownProps) {
  return <DropDown label={label} choices={choices} value={optionalNumberValue(value)} onChange={(text) => onChange(optionalNumber(text))} />;
}

interface CheckOptionProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

export function CheckOption({ label, checked, onChange }: CheckOptionProps) {
  return (
    <label class="check-option">
      <input type="checkbox" checked={checked} onChange={(event) => onChange(event.currentTarget.checked)} /> {label}
    </label>
  );
}
