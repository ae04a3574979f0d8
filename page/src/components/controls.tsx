// The labelled form controls the panels share.
import { ChevronDown } from 'lucide-preact';

interface DropDownProps {
  label: string;
  /** Each choice as its text and its value. */
  choices: readonly (readonly [text: string, value: string])[];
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
